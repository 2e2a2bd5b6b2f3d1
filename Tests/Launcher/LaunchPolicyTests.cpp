// The launch state table against the launch rules written out step by step,
// and every short sequence of readings and completions.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HostLauncher.hpp"

namespace lirra {
namespace {

// The launch rules step by step, independent of the table.
struct ReferencePolicy {
    // Set by the first true reading of a session and cleared only by a false one. A completion
    // leaves it alone, so a finished open, failed or not, is not repeated within the session.
    bool attempted = false;
    // Set when an open starts and cleared only by its completion; a false reading does not cancel
    // the open.
    bool inFlight = false;

    bool apply(LaunchEvent event) {
        if (event == LaunchEvent::openCompleted) {
            inFlight = false;
            return false;
        }
        if (event == LaunchEvent::noDemand) {
            attempted = false;
            return false;
        }
        if (attempted) return false;
        // The attempt is used up before the in-flight check. For true, false, true with the first
        // open outstanding, the last reading sets attempted and opens nothing, and a further true
        // after the completion opens nothing either. With the two steps swapped, that later
        // reading would open.
        attempted = true;
        if (inFlight) return false;
        inFlight = true;
        return true;
    }
};

const char* name(LaunchEvent event) {
    switch (event) {
    case LaunchEvent::noDemand: return "false";
    case LaunchEvent::demand: return "true";
    case LaunchEvent::openCompleted: return "completion";
    }
    return "?";
}

// Three events and two flags give 3 x 2 x 2 = 12 combinations. Counting matches catches a missing
// row (0) as well as a duplicate or contradictory one (2).
TEST(LaunchPolicyTable, HasExactlyOneRowPerStateAndEvent) {
    for (LaunchEvent event : {LaunchEvent::noDemand, LaunchEvent::demand, LaunchEvent::openCompleted})
        for (bool attempted : {false, true})
            for (bool inFlight : {false, true}) {
                int rows = 0;
                for (const LaunchTransition& row : launchTransitions)
                    rows += row.event == event && row.attemptedBefore == attempted && row.inFlightBefore == inFlight;
                EXPECT_EQ(rows, 1) << name(event) << " in (" << attempted << ", " << inFlight << ")";
            }
}

TEST(LaunchPolicyTable, EveryRowFollowsTheLaunchRules) {
    for (const LaunchTransition& row : launchTransitions) {
        SCOPED_TRACE(std::string(name(row.event)) + " in (" + std::to_string(row.attemptedBefore) + ", " +
                     std::to_string(row.inFlightBefore) + ")");
        // Initialised by position: attempted first, then inFlight. Both are bool, so swapping the
        // fields would still compile and mix up the states.
        ReferencePolicy reference{row.attemptedBefore, row.inFlightBefore};
        const bool referenceOpens = reference.apply(row.event);
        EXPECT_EQ(row.opens, referenceOpens);
        EXPECT_EQ(row.attemptedAfter, reference.attempted);
        EXPECT_EQ(row.inFlightAfter, reference.inFlight);

        // The same row is then checked against the real policy, started from the row's before
        // state, so the table and the code applying it cannot drift apart.
        CameraLaunchPolicy policy;
        policy.attemptedForSession = row.attemptedBefore;
        policy.launchInFlight = row.inFlightBefore;
        EXPECT_EQ(policy.apply(row.event), row.opens);
        EXPECT_EQ(policy.attemptedForSession, row.attemptedAfter);
        EXPECT_EQ(policy.launchInFlight, row.inFlightAfter);
    }
}

TEST(LaunchPolicyTable, OnlyATrueReadingWhenIdleOpens) {
    int opening = 0;
    for (const LaunchTransition& row : launchTransitions) {
        if (!row.opens) continue;
        ++opening;
        EXPECT_EQ(row.event, LaunchEvent::demand);
        EXPECT_FALSE(row.attemptedBefore);
        EXPECT_FALSE(row.inFlightBefore);
    }
    // Without this count the test would also pass on a table in which no row opens.
    EXPECT_EQ(opening, 1);
}

// Every sequence of up to `maxLength` events, where a completion can only
// follow an open that is still outstanding (completions come from opens).
// Each step must agree with the rules (opens, state), and the outstanding
// opens counted here must never exceed one.
TEST(LaunchPolicySequences, MatchTheLaunchRulesAndNeverHaveTwoOpensOutstanding) {
    constexpr int maxLength = 8;
    int sequences = 0;
    std::vector<LaunchEvent> path;

    // A std::function, because the lambda has to call itself by name. Each branch works on copies
    // of both policies, so the next event starts from the same state as its siblings.
    std::function<void(const CameraLaunchPolicy&, const ReferencePolicy&, int)> walk =
        [&](const CameraLaunchPolicy& policy, const ReferencePolicy& reference, int outstanding) {
            // Counts every prefix, including the empty one: lengths 0 to 3 add 1, 2, 5 and 13.
            ++sequences;
            if (static_cast<int>(path.size()) == maxLength) return;
            for (LaunchEvent event : {LaunchEvent::noDemand, LaunchEvent::demand, LaunchEvent::openCompleted}) {
                if (event == LaunchEvent::openCompleted && outstanding == 0) continue;
                path.push_back(event);
                CameraLaunchPolicy nextPolicy = policy;
                ReferencePolicy nextReference = reference;
                // Readings go through reading(), which must also keep hasDemand up to date;
                // completions have no reading and go straight to apply().
                const bool opened = event == LaunchEvent::openCompleted
                                        ? nextPolicy.apply(event)
                                        : nextPolicy.reading(event == LaunchEvent::demand);
                const bool referenceOpened = nextReference.apply(event);
                const int nextOutstanding = outstanding + (opened ? 1 : 0) - (event == LaunchEvent::openCompleted);

                std::string trace;
                for (LaunchEvent e : path) trace += std::string(name(e)) + " ";
                ASSERT_EQ(opened, referenceOpened) << trace;
                ASSERT_EQ(nextPolicy.attemptedForSession, nextReference.attempted) << trace;
                ASSERT_EQ(nextPolicy.launchInFlight, nextReference.inFlight) << trace;
                ASSERT_LE(nextOutstanding, 1) << "second open in flight after " << trace;
                // Ties the policy's flag to the opens counted here, so a flag cleared too early or
                // left set shows up even if both policies agreed on it.
                ASSERT_EQ(nextPolicy.launchInFlight, nextOutstanding == 1) << trace;
                if (event != LaunchEvent::openCompleted) {
                    ASSERT_EQ(nextPolicy.hasDemand, event == LaunchEvent::demand) << trace;
                }

                walk(nextPolicy, nextReference, nextOutstanding);
                path.pop_back();
                // A failed ASSERT returns only from the current call of the lambda, so each caller
                // has to stop as well; otherwise the walk would go on and repeat the failure on
                // other paths.
                if (testing::Test::HasFatalFailure()) return;
            }
        };
    walk(CameraLaunchPolicy{}, ReferencePolicy{}, 0);
    // Guards against a walk that ends early and checks next to nothing. Under the launch rules the
    // full walk to length 8 visits 2202 sequences.
    EXPECT_GT(sequences, 1000);
}

}  // namespace
}  // namespace lirra
