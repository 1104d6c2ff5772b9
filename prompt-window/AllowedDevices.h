#pragma once

#include <QString>
#include <utility>

// The file "allow_devices" in LinkGlance's application-data folder: the device keys the user
// allowed with "do not ask again", one trimmed key per line, only ever appended to (a key may be
// listed more than once). Lines end with CR LF, as the system writes text files; reading trims
// every line, so either ending matches.
class AllowedDevices {
public:
    static constexpr const char* kFileName = "allow_devices";

    explicit AllowedDevices(QString folder) : folder_(std::move(folder)) {}

    QString filePath() const;

    // Whether the trimmed key is listed (case-sensitive). False for an empty folder or key.
    // Creates the folder (with its parents) and an empty file when they are missing, and reports
    // what it did and every line it read on the debug output.
    bool contains(const QString& deviceKey) const;

    // Appends the trimmed key and a line break; false (reported on the debug output) when the key
    // is empty or the file cannot be opened or written.
    bool append(const QString& deviceKey) const;

private:
    QString folder_;
};
