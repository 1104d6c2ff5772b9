#include "GuestMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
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

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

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

const char* GuestMachine::accelerator() {
    if (const char* forced = std::getenv("HARBO_GUEST_ACCEL"); forced && std::string_view(forced) == "tcg") return "tcg";
    // QEMU opens /dev/kvm read-write; a node that is there but not ours to use (no kvm group, or a
    // machine that is itself a guest without nested virtualisation, where the open fails) leaves
    // the emulator. "max" is a CPU model both take: the host's own under KVM, all QEMU emulates
    // under TCG. kvm:tcg still falls back should KVM refuse the machine after the open.
    const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "tcg";
    ::close(fd);
    return "kvm:tcg";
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
    if (::access(kQemu, X_OK) != 0) return std::string(kQemu) + " is missing (package qemu-system-x86)";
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
    const std::vector<std::string> argv = {
        kQemu, "-machine", std::string("q35,accel=") + accelerator(), "-cpu", "max", "-smp", "2", "-m", "2048", "-nographic", "-nic", "none",
        "-no-reboot", "-kernel", "/boot/vmlinuz-" + release, "-initrd", initrd.string(), "-append",
        "console=ttyS0 panic=-1 quiet fstab=no",
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", "local,id=harboout,path=" + out.string() + ",security_model=none,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=harboout,mount_tag=harboout"};
    BackgroundProcess qemu(argv, {}, (folder_ / "qemu").string());
    if (!qemu.wait(bound)) {
        result.timedOut = true;
        qemu.signal(SIGKILL);
        qemu.wait(std::chrono::seconds(30));
    }
    result.console = qemu.out() + qemu.err();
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
