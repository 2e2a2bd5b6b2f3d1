// hostApplication on real directory trees.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "LauncherEntry.hpp"
#include "TestSupport.hpp"

namespace lirra {
namespace {

namespace fs = std::filesystem;

// A host bundle with the launcher in its LoginItems directory; every name
// and identifier can be changed.
struct Tree {
    // These defaults describe a tree that is accepted (the XmlPlists case uses them unchanged), so
    // a refused case only needs to spoil what it is about. Changing a default changes what all the
    // other cases start from.
    std::string host = "LirraHost.app";
    std::string contents = "Contents";
    std::string library = "Library";
    std::string loginItems = "LoginItems";
    std::string launcher = "OpenLirraLauncher.app";
    // No value leaves the key out of the Info.plist, while an empty string writes the key with an
    // empty value; the refused cases cover both.
    std::optional<std::string> hostIdentifier = "app.example.camera";
    std::optional<std::string> launcherIdentifier = "app.example.camera.launcher";
    // Without a value the host's plist names no executable, and no executable file is written
    // either, whatever writeExecutable says.
    std::optional<std::string> hostExecutable = "LirraHost";
    bool writeExecutable = true;
    mode_t executableMode = 0755;
    bool binaryPlists = false;

    // Builds the tree under `root`; returns the launcher bundle's directory.
    fs::path build(const fs::path& root) const {
        const fs::path hostDir = root / host;
        // Only the path down to the launcher uses the changeable directory names. The host's own
        // plist and executable go under a literal "Contents" below, so with contents = "Content"
        // the host is still complete and just the launcher's position is wrong.
        const fs::path launcherDir = hostDir / contents / library / loginItems / launcher;
        fs::create_directories(launcherDir / "Contents" / "MacOS");
        fs::create_directories(hostDir / "Contents" / "MacOS");
        std::vector<std::pair<std::string, std::string>> hostKeys;
        if (hostIdentifier) hostKeys.emplace_back("CFBundleIdentifier", *hostIdentifier);
        if (hostExecutable) hostKeys.emplace_back("CFBundleExecutable", *hostExecutable);
        test::writeInfoPlist(hostDir / "Contents" / "Info.plist", hostKeys, binaryPlists);
        // The launcher's executable is named in its plist but never created. The accepted cases
        // pass like this, so the missing file cannot be what refuses a launcher.
        std::vector<std::pair<std::string, std::string>> launcherKeys{{"CFBundleExecutable", "OpenLirraLauncher"}};
        if (launcherIdentifier) launcherKeys.emplace_back("CFBundleIdentifier", *launcherIdentifier);
        test::writeInfoPlist(launcherDir / "Contents" / "Info.plist", launcherKeys, binaryPlists);
        if (writeExecutable && hostExecutable) {
            const fs::path executable = hostDir / "Contents" / "MacOS" / *hostExecutable;
            // The temporary stream closes at the end of this statement, so the file exists before
            // chmod. A newly created file gets no execute bits and depends on the umask; chmod
            // then sets exactly the mode the case asks for.
            std::ofstream(executable) << "#!/bin/sh\n";
            ::chmod(executable.c_str(), executableMode);
        }
        return launcherDir;
    }
};

std::optional<std::string> locate(const fs::path& launcherDir) {
    test::StandinWorld world;
    const auto bundle = world.bundles->bundleAt(launcherDir.string());
    if (!bundle) return std::nullopt;
    return hostApplication(*bundle, *world.bundles);
}

struct FoundCase {
    const char* name;
    Tree tree;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const FoundCase& c, std::ostream* out) {
    *out << c.name;
}

class HostApplicationFound : public testing::TestWithParam<FoundCase> {};

TEST_P(HostApplicationFound, ReturnsTheHostBundle) {
    test::TemporaryDirectory root;
    const fs::path launcherDir = GetParam().tree.build(root.path);
    // The expected path is canonical because the lookup returns a resolved path, and the temporary
    // directory may itself be reached through a link.
    EXPECT_EQ(locate(launcherDir), fs::canonical(root.path / GetParam().tree.host).string());
}

Tree binaryTree() {
    Tree tree;
    tree.binaryPlists = true;
    return tree;
}

Tree ownerOnlyExecutable() {
    Tree tree;
    // Only the owner may execute the file, which is enough here because the user running the test
    // has just created it.
    tree.executableMode = 0700;
    return tree;
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostApplicationFound,
                         testing::Values(FoundCase{"XmlPlists", Tree{}}, FoundCase{"BinaryPlists", binaryTree()},
                                         FoundCase{"OwnerOnlyExecutable", ownerOnlyExecutable()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostApplicationSymlinks, ReachedThroughALinkedDirectoryReturnsTheResolvedHost) {
    test::TemporaryDirectory root;
    const fs::path launcherDir = Tree{}.build(root.path / "real");
    // "Linked" points at the LoginItems directory itself, so the path passed to locate contains
    // neither Contents, Library nor LoginItems. The host can be found only from the resolved path.
    fs::create_directory_symlink(launcherDir.parent_path(), root.path / "Linked");
    const auto found = locate(root.path / "Linked" / "OpenLirraLauncher.app");
    EXPECT_EQ(found, fs::canonical(root.path / "real" / "LirraHost.app").string());
}

TEST(HostApplicationSymlinks, JudgedByTheResolvedPathNotTheLinkedOne) {
    test::TemporaryDirectory root;
    // A correct-looking tree whose launcher is a link to a bundle elsewhere.
    Tree tree;
    const fs::path inTree = tree.build(root.path);
    fs::create_directories(root.path / "elsewhere");
    // The bundle has to move away first, since the link takes over its old name. Once resolved,
    // the launcher's parent is "elsewhere" instead of LoginItems, although the path as written
    // still looks right.
    fs::rename(inTree, root.path / "elsewhere" / "OpenLirraLauncher.app");
    fs::create_directory_symlink(root.path / "elsewhere" / "OpenLirraLauncher.app", inTree);
    EXPECT_EQ(locate(inTree), std::nullopt);
}

struct RefusedCase {
    const char* name;
    std::function<void(Tree&)> change;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class HostApplicationRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(HostApplicationRefused, ReturnsNothing) {
    test::TemporaryDirectory root;
    Tree tree;
    // The change must come before build, which reads the fields to lay out the tree.
    GetParam().change(tree);
    EXPECT_EQ(locate(tree.build(root.path)), std::nullopt);
}

// Directory names and extensions must match exactly, including case. The launcher's identifier
// must be the host's plus ".launcher": "app.example.camera.launcher2" and
// "app.example.cameralauncher" both begin with the host's identifier and are still refused. The
// generated test names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HostApplicationRefused,
    testing::Values(
        RefusedCase{"LoginItemsLowerCase", [](Tree& t) { t.loginItems = "loginitems"; }},
        RefusedCase{"LoginItemsOtherCase", [](Tree& t) { t.loginItems = "LoginITEMS"; }},
        RefusedCase{"LoginItemsOtherName", [](Tree& t) { t.loginItems = "LaunchItems"; }},
        RefusedCase{"LibraryLowerCase", [](Tree& t) { t.library = "library"; }},
        RefusedCase{"LibraryOtherName", [](Tree& t) { t.library = "Resources"; }},
        RefusedCase{"ContentsLowerCase", [](Tree& t) { t.contents = "contents"; }},
        RefusedCase{"ContentsOtherName", [](Tree& t) { t.contents = "Content"; }},
        RefusedCase{"HostWithoutAppExtension", [](Tree& t) { t.host = "LirraHost"; }},
        RefusedCase{"HostUpperCaseExtension", [](Tree& t) { t.host = "LirraHost.APP"; }},
        RefusedCase{"HostOtherExtension", [](Tree& t) { t.host = "LirraHost.bundle"; }},
        RefusedCase{"LauncherWithoutAppExtension", [](Tree& t) { t.launcher = "OpenLirraLauncher"; }},
        RefusedCase{"LauncherCapitalExtension", [](Tree& t) { t.launcher = "OpenLirraLauncher.App"; }},
        RefusedCase{"HostIdentifierMissing", [](Tree& t) { t.hostIdentifier.reset(); }},
        RefusedCase{"HostIdentifierEmpty",
                    [](Tree& t) {
                        // Both identifiers change so that they still pair up: an empty host
                        // identifier plus ".launcher" is ".launcher". The refusal then has to come
                        // from the empty identifier and not from a mismatch.
                        t.hostIdentifier = "";
                        t.launcherIdentifier = ".launcher";
                    }},
        RefusedCase{"LauncherIdentifierMissing", [](Tree& t) { t.launcherIdentifier.reset(); }},
        RefusedCase{"LauncherIdentifierEmpty", [](Tree& t) { t.launcherIdentifier = ""; }},
        RefusedCase{"LauncherIdentifierIsTheHosts", [](Tree& t) { t.launcherIdentifier = "app.example.camera"; }},
        RefusedCase{"LauncherSuffixOtherCase", [](Tree& t) { t.launcherIdentifier = "app.example.camera.Launcher"; }},
        RefusedCase{"LauncherPrefixOtherCase", [](Tree& t) { t.launcherIdentifier = "App.Example.Camera.launcher"; }},
        RefusedCase{"LauncherSuffixLonger", [](Tree& t) { t.launcherIdentifier = "app.example.camera.launcher2"; }},
        RefusedCase{"LauncherSuffixOther", [](Tree& t) { t.launcherIdentifier = "app.example.camera.helper"; }},
        RefusedCase{"LauncherSuffixWithoutDot", [](Tree& t) { t.launcherIdentifier = "app.example.cameralauncher"; }},
        RefusedCase{"LauncherOfAnotherHost", [](Tree& t) { t.launcherIdentifier = "app.example.other.launcher"; }},
        RefusedCase{"HostNamesNoExecutable", [](Tree& t) { t.hostExecutable.reset(); }},
        RefusedCase{"HostExecutableMissing", [](Tree& t) { t.writeExecutable = false; }},
        RefusedCase{"HostExecutableNotExecutable", [](Tree& t) { t.executableMode = 0644; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A NUL inside a string of an Info.plist makes that bundle unreadable: no
// identifier, no executable, so the launcher is refused instead of stopped.
TEST(HostApplicationRefusedUnreadablePlist, NulInsideAStringOfEitherBundle) {
    const Tree tree;
    const struct {
        const char* name;
        bool inHost;
        const char* key;
        std::string value;
    } cases[] = {
        {"host identifier", true, "CFBundleIdentifier", *tree.hostIdentifier},
        {"host executable", true, "CFBundleExecutable", *tree.hostExecutable},
        {"launcher identifier", false, "CFBundleIdentifier", *tree.launcherIdentifier},
    };
    for (const auto& c : cases) {
        test::TemporaryDirectory root;
        // Each case starts from a complete, valid tree in a fresh directory and then overwrites
        // one plist, so a single damaged string is the only difference from an accepted tree.
        const fs::path launcherDir = tree.build(root.path);
        const fs::path hostDir = root.path / tree.host;
        std::vector<std::pair<std::string, std::string>> others;
        if (c.inHost) {
            // The key under test is passed separately with its NUL, so it is left out of the
            // intact keys. Comparing through std::string compares the text; two const char
            // pointers would compare addresses.
            if (std::string(c.key) != "CFBundleIdentifier")
                others.emplace_back("CFBundleIdentifier", *tree.hostIdentifier);
            if (std::string(c.key) != "CFBundleExecutable")
                others.emplace_back("CFBundleExecutable", *tree.hostExecutable);
            test::writeInfoPlistWithNul(hostDir / "Contents" / "Info.plist", others, c.key, c.value, 3);
        } else {
            others.emplace_back("CFBundleExecutable", "OpenLirraLauncher");
            test::writeInfoPlistWithNul(launcherDir / "Contents" / "Info.plist", others, c.key, c.value, 3);
        }
        EXPECT_EQ(locate(launcherDir), std::nullopt) << c.name;
    }
}

TEST(InfoPlistReading, StringsWithANulOrDamagedFilesGiveNothing) {
    const auto xml = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
    };
    // A well-formed plist must give both values first; otherwise a reader that returned nothing
    // for any input would pass the checks below.
    const auto good = standin::readInfoPlist(xml(
        "<key>CFBundleIdentifier</key><string>app.example</string><key>CFBundleExecutable</key><string>Host</string>"));
    EXPECT_EQ(good.identifier, std::optional<std::string>("app.example"));
    EXPECT_EQ(good.executableName, std::optional<std::string>("Host"));

    // In order: no bytes, a binary header with nothing after it, an unclosed element, a complete
    // document followed by extra text, and a root that is an array instead of a dictionary.
    for (const std::string& bytes : {std::string(), std::string("bplist00"), std::string("<plist>"), xml("") + "junk",
                                     std::string("<?xml version=\"1.0\"?><plist><array/></plist>")}) {
        const auto info = standin::readInfoPlist(bytes);
        EXPECT_EQ(info.identifier, std::nullopt) << bytes;
        EXPECT_EQ(info.executableName, std::nullopt) << bytes;
    }
}

TEST(HostApplicationRefusedOutsideABundle, PlainDirectoryAndFilesystemRoot) {
    test::TemporaryDirectory root;
    fs::create_directories(root.path / "OpenLirraLauncher.app");
    // The name ends in .app, but the directory has no Info.plist and no host around it.
    EXPECT_EQ(locate(root.path / "OpenLirraLauncher.app"), std::nullopt);
    // The root has no parent directories to climb, so the search for a host must end there without
    // a result.
    EXPECT_EQ(locate("/"), std::nullopt);
}

}  // namespace
}  // namespace lirra
