#pragma once
// A stand-in platform per test. The test thread is the main thread; `settle()`
// runs main-thread work until nothing is queued or running anywhere (bounded).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lirra/platform/Platform.hpp"
#include "lirra/standin/RecordingLogging.hpp"
#include "lirra/standin/RecordingWorkspace.hpp"
#include "lirra/standin/SimulatedCoreMediaIO.hpp"
#include "lirra/standin/StandinBundles.hpp"
#include "lirra/standin/StandinDispatch.hpp"

namespace lirra::test {

struct StandinWorld {
    explicit StandinWorld(const std::string& mainBundlePath = "/nonexistent/OpenLirraLauncher.app")
        : dispatch(std::make_shared<standin::StandinDispatch>()),
          coreMediaIO(std::make_shared<standin::SimulatedCoreMediaIO>()),
          bundles(std::make_shared<standin::StandinBundles>(mainBundlePath)),
          workspace(std::make_shared<standin::RecordingWorkspace>(dispatch)),
          logging(std::make_shared<standin::RecordingLogging>()) {}

    // Open requests left outstanding hold their launcher, which holds this
    // workspace: drop them so nothing outlives the test.
    ~StandinWorld() { workspace->dropOutstanding(); }

    platform::Platform platform() const {
        return platform::Platform{coreMediaIO, dispatch, bundles, workspace, logging};
    }

    [[nodiscard]] bool settle() { return dispatch->runUntilIdle(std::chrono::seconds(20)); }

    std::shared_ptr<standin::StandinDispatch> dispatch;
    std::shared_ptr<standin::SimulatedCoreMediaIO> coreMediaIO;
    std::shared_ptr<standin::StandinBundles> bundles;
    std::shared_ptr<standin::RecordingWorkspace> workspace;
    std::shared_ptr<standin::RecordingLogging> logging;
};

// A fresh directory under the system's temporary directory, removed afterwards.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lirra-launcher-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Writes an XML property list dictionary of string values.
void writeInfoPlist(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& strings,
                    bool binary = false);

// Writes a binary property list whose string `value` (given without NULs,
// written with the byte at `nulAt` replaced by a NUL) sits under `key`,
// beside the other strings. libplist cannot build such a string itself.
void writeInfoPlistWithNul(const std::filesystem::path& file,
                           const std::vector<std::pair<std::string, std::string>>& strings, const std::string& key,
                           const std::string& value, std::size_t nulAt);

}  // namespace lirra::test
