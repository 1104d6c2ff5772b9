/*
 * Keeps the list of remembered device keys in a text file, one key per line, read and written anew
 * on each call. The lookup makes the folder; appending does not, so the lookup has to run first on
 * a new profile.
 */
#include "AllowedDevices.h"

#include <QDebug>
#include <QDir>
#include <QFile>

QString AllowedDevices::filePath() const { return folder_ + QLatin1Char('/') + QLatin1String(kFileName); }

bool AllowedDevices::contains(const QString& deviceKey) const {
    if (folder_.isEmpty()) return false;
    QDir dir(folder_);
    if (!dir.exists()) {
        const bool made = dir.mkpath(QStringLiteral("."));
        qDebug().noquote() << QStringLiteral("新建目录是否成功") << made;
    }
    // Opening for reading and writing creates the file when it is missing, as the first prompt
    // leaves an empty list behind.
    QFile file(filePath());
    if (!file.open(QIODevice::ReadWrite | QIODevice::Text)) {
        qDebug().noquote() << QStringLiteral("打开文件失败");
        return false;
    }
    const QString wanted = deviceKey.trimmed();
    if (file.atEnd()) return false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine());
        qDebug().noquote() << line;
        // Without the test for an empty key, a blank line in the file would match it.
        if (!wanted.isEmpty() && line.trimmed() == wanted) return true;
    }
    return false;
}

bool AllowedDevices::append(const QString& deviceKey) const {
    const QString key = deviceKey.trimmed();
    if (key.isEmpty()) return false;
    qDebug().noquote() << filePath();
    QFile file(filePath());
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append)) {
        qDebug().noquote() << QStringLiteral("打开文件失败");
        return false;
    }
    const QByteArray line = key.toLocal8Bit() + "\r\n";
    // The write may only fill QFile's buffer, so the flush is what brings out a failure such as a
    // full disk.
    const bool written = file.write(line) == line.size() && file.flush();
    if (!written) qDebug().noquote() << QStringLiteral("写入文件失败");
    return written;
}
