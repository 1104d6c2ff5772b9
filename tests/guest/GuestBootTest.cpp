// How the guest is booted: which accelerators are tried, and that one whose guest shows no sign of
// life is passed over within its bound rather than holding the roads' whole run. The emulator is a
// stand-in here, so these run on any machine in moments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "GuestMachine.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;
using guest::AcceleratorPlan;
using guest::GuestMachine;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

struct PlanCase {
    const char* what;
    const char* forced;    // HARBO_GUEST_ACCEL, or null
    bool nodeOpens;        // the KVM node is there to open read-write
    const char* cpuFlags;  // the flags line of the processor's description
    std::vector<std::string> order;
    const char* passedOver;  // a part of why KVM is not tried; "" where it is
};

TEST(GuestBoot, TheAcceleratorsTriedFollowTheSettingTheNodeAndTheProcessorsFlags) {
    platform::testing::TempDir dir;
    const fs::path node = dir.path() / "kvm";
    writeFile(node, "");
    const fs::path missingNode = dir.path() / "no-kvm";
    const PlanCase cases[] = {
        {"no node", nullptr, false, "fpu vmx sse", {"tcg"}, "no-kvm: No such file or directory"},
        {"a node, no flag (a guest without nested virtualisation)", nullptr, true, "fpu sse hypervisor", {"tcg"},
         "opens, but the processor shows no vmx or svm flag"},
        {"a flag's name inside another word", nullptr, true, "fpu vmxnot svmish", {"tcg"}, "no vmx or svm flag"},
        {"a node and vmx", nullptr, true, "fpu vmx sse", {"kvm", "tcg"}, ""},
        {"a node and svm", nullptr, true, "fpu sse svm", {"kvm", "tcg"}, ""},
        {"an empty setting is no setting", "", true, "fpu vmx", {"kvm", "tcg"}, ""},
        {"forced emulation", "tcg", true, "fpu vmx", {"tcg"}, "HARBO_GUEST_ACCEL=tcg"},
        {"forced KVM, no fallback", "kvm", false, "fpu", {"kvm"}, ""},
        {"KVM first whatever the machine shows", "kvm:tcg", false, "fpu", {"kvm", "tcg"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path cpuinfo = dir.path() / "cpuinfo";
        writeFile(cpuinfo, std::string("processor\t: 0\nmodel name\t: a vmx svm processor\nflags\t\t: ") + c.cpuFlags +
                               "\n\nprocessor\t: 1\nflags\t\t: " + c.cpuFlags + "\n");
        const AcceleratorPlan plan = GuestMachine::acceleratorPlan(c.forced, c.nodeOpens ? node : missingNode, cpuinfo);
        EXPECT_TRUE(plan.error.empty()) << plan.error;
        EXPECT_EQ(plan.order, c.order);
        if (*c.passedOver) {
            EXPECT_NE(plan.kvmPassedOver.find(c.passedOver), std::string::npos) << plan.kvmPassedOver;
        } else {
            EXPECT_EQ(plan.kvmPassedOver, "");
        }
    }
    for (const char* unknown : {"kvm,tcg", "xen", "tcg:kvm:tcg"}) {
        const AcceleratorPlan plan = GuestMachine::acceleratorPlan(unknown, node, dir.path() / "cpuinfo");
        EXPECT_TRUE(plan.order.empty()) << unknown;
        EXPECT_NE(plan.error.find(unknown), std::string::npos) << plan.error;
    }
}

// The stand-in emulator of a machine whose KVM runs no guest (the very one a person points
// HARBO_GUEST_QEMU at), with a stub in place of the real emulator under the other accelerator.
// The stub records each start and behaves as its last argument says.
class GuestBootRun : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(stub_, "#!/bin/sh\n"
                         "echo \"$*\" >>'" + calls_.string() + "'\n"
                         "printf 'firmware: booting\\r\\n'\n"
                         "for mode; do :; done\n"
                         "case \"$mode\" in\n"
                         "  boots) echo '" + std::string(GuestMachine::kSignOfLife) + "'; echo guest-ran ;;\n"
                         "  boots-and-hangs) echo '" + std::string(GuestMachine::kSignOfLife) + "'; exec sleep 3600 ;;\n"
                         "  silent) exec sleep 3600 ;;\n"
                         "  fails) echo 'no such accelerator' >&2; exit 1 ;;\n"
                         "esac\n");
        ::chmod(stub_.c_str(), 0755);
    }

    guest::Boot boot(const std::vector<std::string>& order, const std::string& mode, std::chrono::milliseconds bound,
                     guest::SignOfLifeBounds signs) {
        AcceleratorPlan plan;
        plan.order = order;
        return GuestMachine::boot(
            plan,
            [&](const std::string& accel) -> std::vector<std::string> {
                return {"/usr/bin/env", "HARBO_GUEST_REAL_QEMU=" + stub_.string(),
                        std::string(HARBO_GUEST_SOURCE_DIR) + "/kvm-never-boots.sh", "-machine", "q35,accel=" + accel,
                        mode};
            },
            dir_.path() / "qemu", bound, signs);
    }

    std::string calls() const { return platform::testing::readFile(calls_); }

    platform::testing::TempDir dir_;
    fs::path stub_ = dir_.path() / "emulator";
    fs::path calls_ = dir_.path() / "calls";
};

TEST_F(GuestBootRun, AKvmThatShowsNoSignOfLifeIsPassedOverForTheEmulation) {
    // KVM's bound is short (its stand-in never speaks); the emulation's is the suite's own.
    const auto b = boot({"kvm", "tcg"}, "boots", 10min, {1s, 10min});
    EXPECT_EQ(b.accelerator, "tcg");
    EXPECT_EQ(b.noSignOfLife, "");
    EXPECT_FALSE(b.timedOut);
    EXPECT_EQ(b.kvmPassedOver, "no sign of life under kvm within 1 s");
    // Each attempt's console is kept, the silent one's firmware lines first.
    const auto kvmAt = b.console.find("--- accel=kvm: no sign of life\n");
    ASSERT_NE(kvmAt, std::string::npos) << b.console;
    EXPECT_NE(b.console.find("firmware: version 0.0-stand-in", kvmAt), std::string::npos) << b.console;
    const auto tcgAt = b.console.find("--- accel=tcg\n", kvmAt);
    ASSERT_NE(tcgAt, std::string::npos) << b.console;
    EXPECT_NE(b.console.find("guest-ran", tcgAt), std::string::npos) << b.console;
    // The stand-in under KVM never reached the emulator: it started once, under TCG.
    EXPECT_EQ(calls(), "-machine q35,accel=tcg boots\n");
}

TEST_F(GuestBootRun, AnEmulatorThatEndsWithoutASignIsPassedOverAtOnce) {
    // An emulator that refuses its accelerator ends; the next is tried without waiting out the
    // bound (which would fail the run here: it is longer than the whole run's).
    const auto b = boot({"tcg", "tcg"}, "fails", 10min, {10min, 20min});
    EXPECT_EQ(b.accelerator, "");
    EXPECT_EQ(b.noSignOfLife,
              "the guest showed no sign of life under tcg within 1200 s (the emulator ended), nor under tcg within "
              "1200 s (the emulator ended)");
    EXPECT_NE(b.console.find("no such accelerator"), std::string::npos) << b.console;
}

struct SilentCase {
    const char* what;
    std::vector<std::string> order;
    std::string noSignOfLife;
    std::string calls;  // the emulator's starts (the stand-in under KVM starts none)
};

TEST_F(GuestBootRun, AGuestSilentUnderEveryAcceleratorEndsAtTheSignsBoundWithItsConsoles) {
    const SilentCase cases[] = {
        {"both", {"kvm", "tcg"}, "the guest showed no sign of life under kvm within 1 s, nor under tcg within 2 s",
         "-machine q35,accel=tcg silent\n"},
        {"forced KVM: no emulation after it", {"kvm"}, "the guest showed no sign of life under kvm within 1 s", ""},
        {"forced emulation", {"tcg"}, "the guest showed no sign of life under tcg within 2 s",
         "-machine q35,accel=tcg silent\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(calls_, ec);
        // The run's own bound is far longer: the signs' bounds end it.
        const auto b = boot(c.order, "silent", 10min, {1s, 2s});
        EXPECT_EQ(b.accelerator, "");
        EXPECT_FALSE(b.timedOut);
        EXPECT_EQ(b.noSignOfLife, c.noSignOfLife);
        for (const auto& accel : c.order)
            EXPECT_NE(b.console.find("--- accel=" + accel + ": no sign of life\n"), std::string::npos) << b.console;
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(GuestBootRun, AGuestThatRunsIsKilledAtTheRunsBound) {
    // The run's bound counts from the first start, the sign's wait in it: it leaves the stand-in
    // ample time to print its sign on a busy machine.
    const auto b = boot({"tcg"}, "boots-and-hangs", 20s, {10min, 10min});
    EXPECT_EQ(b.accelerator, "tcg");
    EXPECT_TRUE(b.timedOut);
    EXPECT_EQ(b.noSignOfLife, "");
}

}  // namespace
