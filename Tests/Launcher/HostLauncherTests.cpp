// HostLauncher on the stand-in platform: the policy queue, the main thread
// and the workspace's completion thread run for real.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "HostLauncher.hpp"
#include "TestSupport.hpp"

namespace lirra {
namespace {

constexpr const char* hostPath = "/Applications/LirraHost.app";

class HostLauncherTest : public testing::Test {
protected:
    // Runs a script of steps, settling after each:
    //   'T' / 'F'  a true / false reading
    //   'C' / 'E'  the oldest outstanding open request completes with success / an error
    void run(const std::string& steps) {
        for (char step : steps) {
            switch (step) {
            case 'T': launcher->demandChanged(true); break;
            case 'F': launcher->demandChanged(false); break;
            case 'C':
            case 'E':
                ASSERT_TRUE(world.workspace->complete(
                    nextCompletion++, step == 'E' ? std::optional<std::string>("No such application.") : std::nullopt))
                    << "no outstanding open at step " << step;
                break;
            default: FAIL() << "bad step " << step;
            }
            ASSERT_TRUE(world.settle());
        }
    }

    test::StandinWorld world;
    std::shared_ptr<HostLauncher> launcher = std::make_shared<HostLauncher>(world.platform(), hostPath);
    std::size_t nextCompletion = 0;
};

struct SessionCase {
    const char* steps;
    std::size_t opens;
};

void PrintTo(const SessionCase& c, std::ostream* out) {
    *out << '"' << c.steps << "\" opens " << c.opens;
}

class HostLauncherSessions : public HostLauncherTest, public testing::WithParamInterface<SessionCase> {};

TEST_P(HostLauncherSessions, OpensOncePerDemandSession) {
    run(GetParam().steps);
    EXPECT_EQ(world.workspace->requestCount(), GetParam().opens) << GetParam().steps;
}

INSTANTIATE_TEST_SUITE_P(Readings, HostLauncherSessions,
                         testing::Values(SessionCase{"", 0}, SessionCase{"FFF", 0}, SessionCase{"T", 1},
                                         SessionCase{"TTT", 1}, SessionCase{"TCTT", 1},
                                         // true, false, true with the first open completed in between
                                         SessionCase{"TCFT", 2}, SessionCase{"TCFTCFT", 3},
                                         // ... and with it still outstanding
                                         SessionCase{"TFT", 1}, SessionCase{"TFTC", 1}, SessionCase{"TFTCT", 1},
                                         SessionCase{"TFTCFT", 2}, SessionCase{"TFFTFTC", 1},
                                         // a failed open is not retried within the session
                                         SessionCase{"TETTT", 1}, SessionCase{"TEFT", 2}, SessionCase{"TEFFT", 2}),
                         [](const auto& info) {
                             return *info.param.steps ? std::string(info.param.steps) : std::string("Nothing");
                         });

TEST_F(HostLauncherTest, OpensTheHostOnTheMainThreadWithoutActivatingHidingOrANewInstance) {
    run("T");
    const auto requests = world.workspace->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].applicationPath, hostPath);
    EXPECT_TRUE(requests[0].onMainThread);
    EXPECT_FALSE(requests[0].configuration.activates);
    EXPECT_FALSE(requests[0].configuration.hides);
    EXPECT_FALSE(requests[0].configuration.createsNewApplicationInstance);
}

TEST_F(HostLauncherTest, PolicyRunsOnItsOwnNamedQueue) {
    const auto labels = world.dispatch->queueLabels();
    EXPECT_NE(std::find(labels.begin(), labels.end(), "app.lirra.host.launcher.policy"), labels.end());
}

TEST_F(HostLauncherTest, FailedOpenIsLoggedWithTheErrorDescription) {
    run("TE");
    const auto entries = world.logging->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    EXPECT_EQ(entries[0].subsystem, "app.lirra.host.launcher");
    EXPECT_EQ(entries[0].category, "demand");
    EXPECT_EQ(entries[0].format, "Could not open host app: %{public}s");
    EXPECT_EQ(entries[0].text, "Could not open host app: No such application.");
}

TEST_F(HostLauncherTest, SuccessfulOpenLogsNothing) {
    run("TC");
    EXPECT_TRUE(world.logging->entries().empty());
}

// Queued work, the main-thread task and the completion keep the launcher
// alive on their own; it goes once the last of them is done.
TEST_F(HostLauncherTest, PendingWorkKeepsTheLauncherAlive) {
    std::weak_ptr<HostLauncher> weak = launcher;
    launcher->demandChanged(true);
    launcher.reset();
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(world.workspace->requestCount(), 1u);
    EXPECT_FALSE(weak.expired());  // held by the outstanding completion
    ASSERT_TRUE(world.workspace->complete(0));
    ASSERT_TRUE(world.settle());
    EXPECT_TRUE(weak.expired());
}

// Readings arriving from several threads at once: still one open per session.
TEST_F(HostLauncherTest, ConcurrentTrueReadingsOpenOnce) {
    std::vector<std::thread> feeders;
    for (int i = 0; i < 4; ++i)
        feeders.emplace_back([this] {
            for (int n = 0; n < 50; ++n) launcher->demandChanged(true);
        });
    for (auto& feeder : feeders) feeder.join();
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(world.workspace->requestCount(), 1u);
}

}  // namespace
}  // namespace lirra
