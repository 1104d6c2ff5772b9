#pragma once
// The test guest: Debian's own kernel under QEMU (KVM where it can be used, else emulated), this machine's root
// file system shared read-only with a RAM overlay on top, no network device at all. Inside it this
// machine's systemd is PID 1 (a target of the guest's own, systemd/) with the real logind, and the
// real system daemons run on virtual radios (guest-setup.sh); a job (a shell script) runs there and
// its result comes back through a second, writable share of the run's folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace guest {

struct GuestResult {
    std::optional<int> status;  // the job's exit status; none when it did not end in the guest
    bool timedOut = false;      // the guest was killed at the bound
    std::string setupFailure;   // what the guest's set-up could not do (then no job ran)
    std::string console;        // the guest's serial console
    std::string jobOutput;      // the job's standard output and error
};

class GuestMachine {
public:
    // Why this machine cannot boot the guest (QEMU, a kernel with its modules for the virtual
    // radios, busybox-static, the daemons missing); empty when it can.
    static std::string missing();
    // The kernel release the guest boots: HARBO_GUEST_KERNEL, else the newest in /boot whose
    // modules have mac80211_hwsim and hci_vhci.
    static std::string kernelRelease();
    // How the guest's processors run: "kvm:tcg" where this process can open /dev/kvm (the roads
    // then take minutes), else "tcg", QEMU's emulation. HARBO_GUEST_ACCEL=tcg forces the emulation.
    static const char* accelerator();

    // folder: the run's folder, emptied first; it keeps the daemons' logs (logs/) after the run.
    explicit GuestMachine(std::filesystem::path folder);

    // Boots the guest, runs job (a shell script, with the variables of env.sh before it) and
    // powers it off; the guest is killed when it runs longer than bound. The QEMU process is this
    // process's child. needs: the host's files the job runs (the build under test, by their
    // paths); one the guest does not see ends the set-up before the job, with a setupFailure
    // naming it.
    GuestResult run(const std::string& job, const std::vector<std::filesystem::path>& needs, std::chrono::seconds bound);

    const std::filesystem::path& folder() const { return folder_; }
    // The run's folder as the guest sees it.
    static constexpr const char* kGuestFolder = "/mnt/harbo-out";

private:
    std::filesystem::path folder_;
};

}  // namespace guest
