#include "GuestMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <fstream>
#include <string_view>
#include <vector>

#include "ChildProcess.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;
using platform::testing::BackgroundProcess;
using platform::testing::readFile;
using platform::testing::runProgram;

namespace guest {
namespace {

constexpr const char* kDebianQemu = "/usr/bin/qemu-system-x86_64";

// What the guest runs, by the package that brings it.
const std::vector<std::pair<const char*, const char*>> kGuestPrograms = {
    {"/usr/libexec/bluetooth/bluetoothd", "bluez"},
    {"/usr/bin/btvirt", "bluez-test-tools"},
    {"/usr/bin/btmon", "bluez"},
    {"/usr/sbin/NetworkManager", "network-manager"},
    {"/usr/sbin/wpa_supplicant", "wpasupplicant"},
    {"/usr/sbin/dnsmasq", "dnsmasq-base"},
    {"/usr/sbin/iw", "iw"},
    {"/usr/sbin/firewalld", "firewalld"},
    {"/usr/bin/dbus-daemon", "dbus-daemon"},
    {"/lib/systemd/systemd-udevd", "udev"},
    {"/lib/systemd/systemd", "systemd"},
    {"/lib/x86_64-linux-gnu/security/pam_systemd.so", "libpam-systemd"},
    {"/usr/lib/systemd/user/dbus.socket", "dbus-user-session"},
    {"/usr/bin/weston", "weston"},
    {"/usr/bin/Xwayland", "xwayland"},
    {"/usr/bin/Xvfb", "xvfb"},
    {"/usr/bin/xdotool", "xdotool"},
    {"/usr/bin/cpio", "cpio"},
    {"/usr/lib/python3/dist-packages/gi/__init__.py", "python3-gi"},
    {"/usr/lib/python3/dist-packages/dbus/__init__.py", "python3-dbus"},
};

bool hasGuestModules(const std::string& release) {
    const fs::path dep = fs::path("/lib/modules") / release / "modules.dep";
    const std::string text = readFile(dep);
    return text.find("/mac80211_hwsim.ko") != std::string::npos && text.find("/hci_vhci.ko") != std::string::npos &&
           text.find("/9pnet_virtio.ko") != std::string::npos;
}

// The first line of a file, without its end.
std::string firstLine(const fs::path& p) {
    std::string text = readFile(p);
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
}

}  // namespace

std::string GuestMachine::emulator() {
    if (const char* named = std::getenv("HARBO_GUEST_QEMU"); named && *named) return named;
    return kDebianQemu;
}

AcceleratorPlan GuestMachine::acceleratorPlan() {
    return acceleratorPlan(std::getenv("HARBO_GUEST_ACCEL"), "/dev/kvm", "/proc/cpuinfo");
}

AcceleratorPlan GuestMachine::acceleratorPlan(const char* forced, const fs::path& kvmNode, const fs::path& cpuinfo) {
    AcceleratorPlan plan;
    if (forced && *forced) {
        const std::string_view f(forced);
        if (f == "kvm" || f == "tcg" || f == "kvm:tcg") {
            for (std::size_t at = 0; at <= f.size();) {
                const auto end = std::min(f.find(':', at), f.size());
                plan.order.emplace_back(f.substr(at, end - at));
                at = end + 1;
            }
            if (f == "tcg") plan.kvmPassedOver = "HARBO_GUEST_ACCEL=tcg";
        } else {
            plan.error = "HARBO_GUEST_ACCEL=" + std::string(f) + " names no accelerator here (kvm, tcg or kvm:tcg)";
        }
        return plan;
    }
    plan.order = {"tcg"};
    // QEMU opens the node read-write; one that is there but not ours to use leaves the emulator.
    const int fd = ::open(kvmNode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        plan.kvmPassedOver = kvmNode.string() + ": " + std::strerror(errno);
        return plan;
    }
    ::close(fd);
    // The cheap first look: without the processor's virtualisation flag KVM cannot run a guest,
    // whatever the node says.
    static const std::regex flags(R"((^|\n)flags\s*:[^\n]*\b(vmx|svm)\b)");
    if (!std::regex_search(readFile(cpuinfo), flags)) {
        plan.kvmPassedOver = kvmNode.string() + " opens, but the processor shows no vmx or svm flag (" +
                             cpuinfo.string() + ")";
        return plan;
    }
    plan.order = {"kvm", "tcg"};
    return plan;
}

Boot GuestMachine::boot(const AcceleratorPlan& plan,
                        const std::function<std::vector<std::string>(const std::string&)>& argvFor,
                        const fs::path& consolePrefix, std::chrono::milliseconds bound, const SignOfLifeBounds& signs) {
    using clock = std::chrono::steady_clock;
    Boot boot;
    boot.kvmPassedOver = plan.kvmPassedOver;
    const auto deadline = clock::now() + bound;
    std::vector<std::string> silent;  // each attempt that showed no sign, with its bound
    for (const auto& accel : plan.order) {
        const auto signBound = accel == "kvm" ? signs.kvm : signs.tcg;
        const std::string prefix = consolePrefix.string() + "-" + accel;
        const std::string bounded =
            "under " + accel + " within " + std::to_string(std::chrono::ceil<std::chrono::seconds>(signBound).count()) + " s";
        BackgroundProcess qemu(argvFor(accel), {}, prefix);
        // The console is read as it grows until the sign shows, the emulator ends or the bound
        // passes.
        const auto signBy = std::min(deadline, clock::now() + signBound);
        bool alive = false, ended = false;
        for (;;) {
            ended = qemu.wait(std::chrono::milliseconds(200)).has_value();
            alive = qemu.out().find(kSignOfLife) != std::string::npos;
            if (alive || ended || clock::now() >= signBy) break;
        }
        if (!alive) {
            qemu.signal(SIGKILL);
            qemu.wait(std::chrono::seconds(30));
            boot.console += "--- accel=" + accel + ": no sign of life" + (ended ? " (the emulator ended)" : "") + "\n" +
                            qemu.out() + qemu.err();
            silent.push_back(bounded + (ended ? " (the emulator ended)" : ""));
            if (accel == "kvm") boot.kvmPassedOver = "no sign of life " + silent.back();
            if (clock::now() >= deadline) break;
            continue;
        }
        boot.accelerator = accel;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (!ended && !qemu.wait(std::max(left, std::chrono::milliseconds(0)))) {
            boot.timedOut = true;
            qemu.signal(SIGKILL);
            qemu.wait(std::chrono::seconds(30));
        }
        boot.console += "--- accel=" + accel + "\n" + qemu.out() + qemu.err();
        return boot;
    }
    boot.noSignOfLife = "the guest showed no sign of life";
    for (std::size_t i = 0; i < silent.size(); ++i) boot.noSignOfLife += (i ? ", nor " : " ") + silent[i];
    if (silent.empty()) boot.noSignOfLife += ": no accelerator was tried";
    return boot;
}

std::string GuestMachine::kernelRelease() {
    if (const char* forced = std::getenv("HARBO_GUEST_KERNEL"); forced && *forced) return forced;
    std::vector<std::string> releases;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/boot", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("vmlinuz-", 0) != 0) continue;
        const std::string release = name.substr(8);
        if (hasGuestModules(release)) releases.push_back(release);
    }
    if (releases.empty()) return {};
    // The newest by version order (6.1.0-10 after 6.1.0-9).
    std::sort(releases.begin(), releases.end(), [](const std::string& a, const std::string& b) {
        return ::strverscmp(a.c_str(), b.c_str()) < 0;
    });
    return releases.back();
}

std::string GuestMachine::missing() {
    if (::geteuid() != 0) return "the test guest shares this machine's root file system and needs root";
    if (const std::string qemu = emulator(); ::access(qemu.c_str(), X_OK) != 0)
        return qemu + " is missing (package qemu-system-x86)";
    const std::string release = kernelRelease();
    if (release.empty())
        return "no kernel in /boot with the mac80211_hwsim, hci_vhci and 9p modules (package linux-image-amd64)";
    if (::access(("/boot/vmlinuz-" + release).c_str(), R_OK) != 0) return "/boot/vmlinuz-" + release + " is not readable";
    if (::access("/bin/busybox", X_OK) != 0) return "/bin/busybox is missing (package busybox-static)";
    for (const auto& [path, package] : kGuestPrograms) {
        if (::access(path, R_OK) != 0) return std::string(path) + " is missing (package " + package + ")";
    }
    return {};
}

GuestMachine::GuestMachine(fs::path folder) : folder_(std::move(folder)) {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "out");
}

GuestResult GuestMachine::run(const std::string& job, const std::vector<fs::path>& needs, std::chrono::seconds bound) {
    GuestResult result;
    const fs::path out = folder_ / "out";
    const std::string release = kernelRelease();
    const fs::path initrd = folder_ / "initrd.gz";
    const auto made = runProgram({"/bin/bash", std::string(HARBO_GUEST_SOURCE_DIR) + "/make-initramfs.sh", release,
                                  initrd.string()},
                                 {}, {}, std::chrono::seconds(120));
    if (!made.exited || made.exitCode != 0) {
        result.setupFailure = "the initramfs: " + made.err;
        return result;
    }
    fs::copy_file(fs::path(HARBO_GUEST_SOURCE_DIR) / "guest-setup.sh", out / "setup.sh",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(HARBO_GUEST_SOURCE_DIR) / "home-ap.sh", out / "home-ap.sh",
                  fs::copy_options::overwrite_existing);
    // The guest's own systemd target and units, which the initramfs places in the guest's /etc.
    fs::copy(fs::path(HARBO_GUEST_SOURCE_DIR) / "systemd", out / "systemd",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    std::ofstream(out / "job.sh") << job;
    {
        std::ofstream listed(out / "job-needs");
        for (const auto& path : needs) listed << path.string() << "\n";
    }
    std::ofstream env(out / "job.env");
    env << "HARBO_GUEST_RADIOS=3\n";
    // Evidence for looking into a road, when asked for: the bus monitor's match rules, the
    // kernel's dynamic debug specs. The guest's shell reads them inside double quotes, so a value
    // that would expand there is not passed.
    for (const char* name : {"HARBO_GUEST_DBUS_MONITOR", "HARBO_GUEST_KERNEL_DEBUG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        if (std::string_view(value).find_first_of("\"$`\\\n") != std::string_view::npos) {
            result.setupFailure = std::string(name) + " holds a character the guest's shell would expand";
            return result;
        }
        env << name << "=\"" << value << "\"\n";
    }
    env.close();

    // No network device (-nic none): nothing in the guest reaches any network. The host's root is
    // shared read-only; multidevs=remap keeps inode numbers of its several file systems apart. The
    // host's fstab is not the guest's (fstab=no): its disks are not there, and a file system it
    // mounts on /tmp or /var/tmp would hide the host's, where the build under test may be.
    // The emulator shares the cores with the host's other tests on equal terms: ahead of them
    // (a lower nice value), its two busy processors left the host's test programs a small share of
    // the cores, and their own bounded waits on their D-Bus stand-ins failed.
    const auto plan = acceleratorPlan();
    if (!plan.error.empty()) {
        result.setupFailure = plan.error;
        return result;
    }
    const auto argvFor = [&](const std::string& accel) -> std::vector<std::string> {
        return {emulator(), "-machine", "q35,accel=" + accel, "-cpu", "max", "-smp", "2", "-m", "2048", "-nographic",
                "-nic", "none", "-no-reboot", "-kernel", "/boot/vmlinuz-" + release, "-initrd", initrd.string(),
                "-append", "console=ttyS0 panic=-1 quiet fstab=no",
                "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
                "-fsdev", "local,id=harboout,path=" + out.string() + ",security_model=none,multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=harboout,mount_tag=harboout"};
    };
    // "max" is a CPU model both accelerators take: the host's own under KVM, all QEMU emulates
    // under TCG.
    Boot boot = GuestMachine::boot(plan, argvFor, folder_ / "qemu", bound);
    result.accelerator = boot.accelerator;
    result.kvmPassedOver = boot.kvmPassedOver;
    result.timedOut = boot.timedOut;
    result.console = std::move(boot.console);
    if (!boot.noSignOfLife.empty()) {
        result.setupFailure = boot.noSignOfLife;
        return result;
    }
    result.jobOutput = readFile(out / "job.out");
    result.setupFailure = firstLine(out / "setup-failed");
    if (const std::string status = firstLine(out / "status"); !status.empty()) {
        try {
            result.status = std::stoi(status);
        } catch (const std::exception&) {
        }
    }
    return result;
}

}  // namespace guest
