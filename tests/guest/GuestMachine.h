#pragma once
// The test guest: Debian's own kernel under QEMU (KVM where it can be used, else emulated), this machine's root
// file system shared read-only with a RAM overlay on top, no network device at all. Inside it this
// machine's systemd is PID 1 (a target of the guest's own, systemd/) with the real logind, and the
// real system daemons run on virtual radios (guest-setup.sh); a job (a shell script) runs there and
// its result comes back through a second, writable share of the run's folder.

#include <chrono>
#include <filesystem>
#include <functional>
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
    std::string accelerator;    // the one that ran the guest ("kvm", "tcg"); empty when none did
    std::string kvmPassedOver;  // why KVM did not run it, where it was not the accelerator
};

// Which accelerators a run tries, in order: a later one only when the one before it showed no
// sign of life in time.
struct AcceleratorPlan {
    std::vector<std::string> order;  // of "kvm", "tcg"
    std::string kvmPassedOver;       // why KVM is not tried (empty where it is)
    std::string error;               // a setting that names no plan (then order is empty)
};

// How long each accelerator has to show the guest's first sign of life (a line its initramfs
// prints as it starts). Under KVM that comes within seconds; emulated, on a busy two-core
// machine, within a minute or two.
struct SignOfLifeBounds {
    std::chrono::milliseconds kvm = std::chrono::seconds(60);
    std::chrono::milliseconds tcg = std::chrono::minutes(10);
};

// One boot of the emulator, under the first accelerator of a plan that showed a sign of life.
struct Boot {
    std::string accelerator;     // the one that ran the guest; empty when none showed a sign
    std::string kvmPassedOver;   // why KVM did not run it
    std::string noSignOfLife;    // set when no accelerator showed a sign of life in its time
    bool timedOut = false;       // the guest that ran was killed at the run's bound
    std::string console;         // every attempt's console, each under a line naming its accelerator
};

class GuestMachine {
public:
    // Why this machine cannot boot the guest (QEMU, a kernel with its modules for the virtual
    // radios, busybox-static, the daemons missing); empty when it can.
    static std::string missing();
    // The kernel release the guest boots: HARBO_GUEST_KERNEL, else the newest in /boot whose
    // modules have mac80211_hwsim and hci_vhci.
    static std::string kernelRelease();
    // The emulator: HARBO_GUEST_QEMU, else Debian's qemu-system-x86_64.
    static std::string emulator();
    // How the guest's processors run. A node /dev/kvm that opens is no proof that KVM runs a
    // guest (a virtual machine without nested virtualisation may offer one): KVM is tried first
    // where the node opens read-write and the processor shows vmx or svm, and the run goes on
    // under TCG, QEMU's emulation, when KVM showed no sign of life in time. HARBO_GUEST_ACCEL
    // forces a plan: "kvm" or "tcg" alone, or "kvm:tcg" (KVM first whatever the machine shows).
    static AcceleratorPlan acceleratorPlan();
    // The same from given inputs: the setting (null when unset), the KVM node, the processor's
    // description (/proc/cpuinfo's form).
    static AcceleratorPlan acceleratorPlan(const char* forced, const std::filesystem::path& kvmNode,
                                           const std::filesystem::path& cpuinfo);
    // The line the guest's initramfs prints first, on its console.
    static constexpr const char* kSignOfLife = "harbo-guest: the initramfs runs";

    // Starts argvFor(accelerator) for each accelerator of plan in turn, its console in
    // consolePrefix + "-<accelerator>.out", until one prints kSignOfLife within its bound; that
    // one runs to its end or to bound (counted from the first start), when it is killed. An
    // attempt that showed no sign is killed before the next.
    static Boot boot(const AcceleratorPlan& plan,
                     const std::function<std::vector<std::string>(const std::string& accelerator)>& argvFor,
                     const std::filesystem::path& consolePrefix, std::chrono::milliseconds bound,
                     const SignOfLifeBounds& signs = {});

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
