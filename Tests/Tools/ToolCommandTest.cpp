// lirra help and list: the subcommands, the listing in its two forms and
// the scenarios it reads.
#include "ToolCommandFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "LirraBridge.h"

using namespace lirra::test;
using nlohmann::json;

// Checks the parts of the lirra tool that need no streaming: its help texts and the camera
// listing, as a table and as JSON. Each test starts the tool as a child process through the
// fixture. The tool() overload with a scenario writes it to a file and appends --scenario, while
// the other passes the arguments as they are, which suits help, the built-in scenario and files
// that already exist. Listing no cameras counts as success with status 0; an unreadable scenario
// is an error with a non-zero status.
TEST_F(LirraTool, HelpNamesEverySubcommandAndOption) {
    const ProcessResult top = tool({"--help"});
    ASSERT_TRUE(top.exited);
    EXPECT_EQ(top.exitCode, 0);
    for (const char* word : {"list", "stream", "snapshot", "demo", "view", "--scenario", "LIRRA_SIM_SCENARIO"})
        EXPECT_TRUE(contains(top.out, word)) << word << "\n" << top.out;

    const ProcessResult list = tool({"list", "--help"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(contains(list.out, "--json"));
    EXPECT_TRUE(contains(list.out, "--scenario"));

    // These three subcommands share the camera options, so one list is checked against each help
    // text. A control added to or renamed in the tool has to be followed up in the list below.
    for (const char* sub : {"stream", "snapshot", "view"}) {
        const ProcessResult r = tool({sub, "--help"});
        EXPECT_EQ(r.exitCode, 0) << sub;
        for (const char* option : {"--id", "--fps", "--isp-scale", "--orientation", "--tuning", "--set", "--size",
                                   "--focus-region", "--exposure-region", "--autofocus", "--scenario"})
            EXPECT_TRUE(contains(r.out, option)) << sub << " " << option;
        for (const char* control : {"auto_exposure",
                                    "exposure_us",
                                    "iso",
                                    "exposure_compensation",
                                    "ae_lock",
                                    "af_mode",
                                    "manual_focus",
                                    "lens_position",
                                    "af_lens_range",
                                    "af_lens_min",
                                    "af_lens_max",
                                    "awb_mode",
                                    "manual_white_balance",
                                    "white_balance_k",
                                    "awb_lock",
                                    "anti_banding",
                                    "sharpness",
                                    "luma_denoise",
                                    "chroma_denoise",
                                    "brightness",
                                    "contrast",
                                    "saturation"})
            EXPECT_TRUE(contains(r.out, control)) << sub << " " << control;
    }
    // Options checked for stream alone, outside the shared list.
    const ProcessResult stream = tool({"stream", "--help"});
    for (const char* option : {"--seconds", "--snapshot", "--record"}) EXPECT_TRUE(contains(stream.out, option));
}

// Just a non-zero status is required; neither its value nor the message is fixed here.
TEST_F(LirraTool, WithoutSubcommandItFails) {
    const ProcessResult r = tool({});
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(LirraTool, ListShowsAnAlignedTable) {
    const ProcessResult r =
        tool({"list"},
             simScenario({simCamera(kStockId, "camera-mode"), simCamera("14442C10D13EABCE00", "unbooted"),
                          simCamera("19443010E1A5F12700", "bootloader"),
                          simCamera("18443010C1D4E51200", "flash-booted"), simCamera("1944301031E5F61300", "booted")}));
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto rows = lines(r.out);
    // One header row and five cameras. The assertion also protects the fixed indices rows[1] to
    // rows[5] below.
    ASSERT_EQ(rows.size(), 6u) << r.out;
    // Every column starts at the same offset in every row.
    const auto nameCol = rows[0].find("NAME");
    // The header supplies the column offsets, so the test follows the table when a column grows
    // wider.
    const auto stateCol = rows[0].find("STATE");
    const auto openCol = rows[0].find("OPENABLE");
    ASSERT_EQ(rows[0].rfind("MX ID", 0), 0u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // The IDs contain no dot, so the first "1.1" in a row belongs to the name column. If it is
        // missing, find gives npos, which differs from the offset too.
        EXPECT_EQ(rows[i].find("1.1"), nameCol) << rows[i];
        // A character at the offset with a blank just before it means the state text starts
        // exactly there, neither shifted right nor run into by the name.
        EXPECT_NE(rows[i][stateCol], ' ') << rows[i];
        EXPECT_EQ(rows[i][stateCol - 1], ' ') << rows[i];
        // The rest of the row must be exactly yes or no, which also rules out trailing blanks.
        EXPECT_TRUE(rows[i].substr(openCol) == "yes" || rows[i].substr(openCol) == "no") << rows[i];
    }
    // The rows are expected in the order in which the scenario names the cameras.
    EXPECT_EQ(rows[1].rfind(kStockId, 0), 0u);
    EXPECT_TRUE(contains(rows[1], "camera mode")) << rows[1];
    EXPECT_EQ(rows[1].substr(openCol), "yes");
    EXPECT_TRUE(contains(rows[2], "ROM boot")) << rows[2];
    EXPECT_EQ(rows[2].substr(openCol), "yes");
    EXPECT_TRUE(contains(rows[3], "bootloader")) << rows[3];
    EXPECT_TRUE(contains(rows[4], "flash-booted")) << rows[4];
    // Running depthai firmware already: not the stock webcam, not openable.
    EXPECT_TRUE(contains(rows[5], "booted (firmware in RAM)")) << rows[5];
    EXPECT_EQ(rows[5].substr(openCol), "no");
}

TEST_F(LirraTool, ListJsonHasOneObjectPerCamera) {
    const ProcessResult r = tool({"list", "--json"}, simScenario({simCamera(kStockId, "camera-mode"),
                                                                  simCamera("14442C10D13EABCE00", "unbooted"),
                                                                  simCamera("1944301031E5F61300", "booted")}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_TRUE(j.is_array());
    // Asserted because j is const, and indexing a const JSON array past its end is undefined.
    ASSERT_EQ(j.size(), 3u);
    for (const auto& e : j) {
        ASSERT_TRUE(e.is_object());
        // Together with the six lookups below this fixes the exact set of keys: at() throws when
        // one is missing, and the size reveals an extra one.
        EXPECT_EQ(e.size(), 6u) << e.dump();
        EXPECT_TRUE(e.at("mxid").is_string());
        EXPECT_TRUE(e.at("name").is_string());
        EXPECT_TRUE(e.at("state").is_string());
        EXPECT_TRUE(e.at("state_code").is_number_integer());
        EXPECT_TRUE(e.at("state_text").is_string());
        EXPECT_TRUE(e.at("openable").is_boolean());
    }
    EXPECT_EQ(j[0]["mxid"], kStockId);
    EXPECT_EQ(j[0]["name"], "1.1");
    EXPECT_EQ(j[0]["state"], "camera-mode");
    // Camera mode: the library's code of a booted camera, told apart by its
    // state name and by being openable.
    EXPECT_EQ(j[0]["state_code"], 2);
    EXPECT_EQ(j[0]["openable"], true);
    EXPECT_EQ(j[1]["state"], "unbooted");
    EXPECT_EQ(j[1]["state_code"], 4);
    EXPECT_EQ(j[1]["openable"], true);
    EXPECT_EQ(j[2]["state"], "booted");
    // The same code as the camera-mode entry j[0], so a script has to look at state or openable to
    // tell the two apart.
    EXPECT_EQ(j[2]["state_code"], 2);
    EXPECT_EQ(j[2]["openable"], false);
}

// A booted camera is held by the process that booted it: the kernel
// refuses this process's claim, and the listing says so.
TEST_F(LirraTool, ListSaysWhenAnotherProcessHoldsACamera) {
    const ProcessResult table = tool({"list"}, simScenario({simCamera("1944301031E5F61300", "booted")}));
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_TRUE(contains(table.out, "booted (firmware in RAM), in use by another process")) << table.out;
    const ProcessResult js = tool({"list", "--json"}, simScenario({simCamera("1944301031E5F61300", "booted")}));
    ASSERT_EQ(js.exitCode, 0) << js.err;
    // The JSON text has the same wording as the table, including the part about the other process.
    EXPECT_EQ(json::parse(js.out)[0]["state_text"], "booted (firmware in RAM), in use by another process");
    EXPECT_EQ(json::parse(js.out)[0]["openable"], false);
}

TEST_F(LirraTool, ListWithoutCameras) {
    const ProcessResult table = tool({"list"}, simScenario({}));
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_EQ(table.out, "No cameras found.\n");
    const ProcessResult js = tool({"list", "--json"}, simScenario({}));
    EXPECT_EQ(js.exitCode, 0);
    // The JSON form prints an empty array and not the sentence of the table, so a script can parse
    // the output without a special case.
    EXPECT_EQ(json::parse(js.out), json::array());
}

// The example scenarios of docs/scenarios.md load and hold what the page
// says they hold.
TEST_F(LirraTool, DocumentedScenariosLoad) {
    struct Case {
        const char* file;
        std::vector<std::string> states;  // as lirra list --json names them
    };
    // The loss in lost-camera.json does not affect a listing, so its camera is expected like any
    // other.
    const Case cases[] = {
        {"cams.json", {"camera-mode", "unbooted"}},
        {"every-state.json", {"camera-mode", "bootloader", "unbooted", "booted", "flash-booted"}},
        {"lost-camera.json", {"camera-mode"}},
        {"no-permission.json", {}},  // left out of the listing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The path goes in as an ordinary argument through the overload without a scenario, so the
        // documented file itself is loaded and not a copy.
        const ProcessResult r =
            tool({"list", "--json", "--scenario", std::string(LIRRA_SOURCE_DIR "/docs/scenarios/") + c.file});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> states;
        for (const auto& e : json::parse(r.out)) states.push_back(e.at("state"));
        // Comparing the vectors checks the number of cameras and their order as well as the
        // states.
        EXPECT_EQ(states, c.states);
    }
}

// No --scenario is passed and the fixture removes LIRRA_SIM_SCENARIO from the environment, so the
// tool falls back to its own scenario: the one stock camera.
TEST_F(LirraTool, ListWithBuiltInScenario) {
    const ProcessResult r = tool({"list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["mxid"], kStockId);
    EXPECT_EQ(j[0]["state"], "camera-mode");
    EXPECT_EQ(j[0]["openable"], true);
}

// Covers a file that is not valid JSON and a path that does not exist.
TEST_F(LirraTool, BadScenarioIsOneClearError) {
    const ProcessResult r = tool({"list"}, "{ not json");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    // The error belongs on stderr alone; a script reading stdout must not find half a listing.
    EXPECT_EQ(r.out, "");
    const auto errs = lines(r.err);
    ASSERT_EQ(errs.size(), 1u) << r.err;
    EXPECT_EQ(errs[0].rfind("lirra: cannot list cameras: ", 0), 0u) << errs[0];
    // The fixture numbers its files from 1 and is built anew for each test, so the first scenario
    // written here is scenario1.json. The message must name it so that the user knows which file
    // to correct.
    EXPECT_TRUE(contains(errs[0], "scenario1.json")) << errs[0];

    // For the missing file only a failing exit is required, not a particular status or text.
    const ProcessResult missing = tool({"list", "--scenario", dir.file("nowhere.json")});
    EXPECT_TRUE(missing.exited);
    EXPECT_NE(missing.exitCode, 0);
}
