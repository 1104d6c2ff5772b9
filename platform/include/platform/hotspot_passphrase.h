#pragma once

#include <filesystem>
#include <string>

namespace platform {

struct Settings;

// The passphrase of the hotspot the service opens for phones. Phones are handed it with every
// connect, so no published constant is needed: each install makes its own at the service's first
// start and keeps it in its state folder, in "private/hotspot-passphrase", readable by the
// service's account only (the folder 0700, the file 0600, both the account's own; no link is
// followed at either name), and every later start uses it again. HARBO_HOTSPOT_PASSPHRASE, when
// set, is used instead and nothing is kept.

// Where the kept passphrase lies below a state folder.
std::filesystem::path keptHotspotPassphrase(const std::filesystem::path& stateDir);

// Fills settings.hotspotPassphrase when it is empty: the kept one, or a new one that is kept from
// now on (a kept file that does not hold a passphrase of the rules, or that others could read, is
// replaced). When it can be neither read nor kept (the folder is another account's, a link stands
// at its name, the disk refuses), the run gets a new passphrase of its own, not kept, and the
// result is false with the reason in note, to be shown as a warning. The passphrase itself is never
// put into note.
bool ensureHotspotPassphrase(Settings& settings, std::string& note);

// A new random passphrase within the access point's rules: 16 letters and digits (about 93 bits).
std::string newHotspotPassphrase();

}  // namespace platform
