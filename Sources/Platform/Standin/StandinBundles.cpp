/*
 * Presents plain directories as bundles: it parses Contents/Info.plist with libplist, takes the
 * identifier and executable name, and builds the executable's path under Contents/MacOS. A bundle
 * reads its plist once, on construction, and a missing, oversized or damaged file leaves its
 * optional fields empty. The path component helpers work on the text alone, after trailing slashes
 * are dropped.
 */
#include "lirra/standin/StandinBundles.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace lirra::standin {

namespace fs = std::filesystem;

namespace {

// Drops trailing slashes except for the root, as URL path operations see a
// directory URL's path.
std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A string value of the dictionary; nullopt when the key is missing or not a
// string. A value with a NUL inside cannot be a C string: it makes the whole
// Info.plist unreadable (`unreadable` is set), as for a damaged file.
std::optional<std::string> stringValue(plist_t dict, const char* keyName, bool& unreadable) {
    // The node still belongs to the dictionary, so it is not freed here.
    plist_t node = plist_dict_get_item(dict, keyName);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // plist_get_string_val would assert on an embedded NUL; the pointer and
    // length form lets it be checked first.
    uint64_t length = 0;
    const char* raw = plist_get_string_ptr(node, &length);
    if (raw == nullptr) return std::nullopt;
    if (std::memchr(raw, '\0', static_cast<std::size_t>(length)) != nullptr) {
        unreadable = true;
        return std::nullopt;
    }
    return std::string(raw, static_cast<std::size_t>(length));
}

}  // namespace

// Every failure gives an InfoPlist with nothing filled in; the caller cannot tell an empty file
// from a damaged one.
InfoPlist readInfoPlist(const std::string& bytes) {
    InfoPlist info;
    if (bytes.empty() || bytes.size() > kMaxInfoPlistBytes) return info;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    // A null root is the sign of a failed parse, so the status code is not needed.
    if (root == nullptr) return info;
    if (plist_get_node_type(root) == PLIST_DICT) {
        bool unreadable = false;
        auto identifier = stringValue(root, "CFBundleIdentifier", unreadable);
        auto executable = stringValue(root, "CFBundleExecutable", unreadable);
        // Both values are read before either is stored, so a NUL in one also withholds the other.
        if (!unreadable) {
            info.identifier = std::move(identifier);
            info.executableName = std::move(executable);
        }
    }
    // The strings above are copies, so the tree can go; it is freed for a non-dictionary root too.
    plist_free(root);
    return info;
}

namespace {

class DirectoryBundle : public platform::Bundle {
public:
    explicit DirectoryBundle(std::string directory) : path(std::move(directory)) {
        const fs::path plistPath = fs::path(path) / "Contents" / "Info.plist";
        std::error_code error;
        // With the error_code form a missing plist is reported instead of thrown, and the bundle
        // simply stays without identifier and executable.
        const auto size = fs::file_size(plistPath, error);
        if (error || size > kMaxInfoPlistBytes) return;
        std::ifstream file(plistPath, std::ios::binary);
        if (!file) return;
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        InfoPlist info = readInfoPlist(bytes);
        identifier = std::move(info.identifier);
        // An empty name would otherwise make the MacOS directory itself look like the executable.
        if (info.executableName && !info.executableName->empty())
            executable = (fs::path(path) / "Contents" / "MacOS" / *info.executableName).string();
    }

    std::string bundlePath() const override { return path; }
    std::optional<std::string> bundleIdentifier() const override { return identifier; }
    std::optional<std::string> executablePath() const override { return executable; }

private:
    std::string path;
    std::optional<std::string> identifier;
    std::optional<std::string> executable;
};

}  // namespace

StandinBundles::StandinBundles(std::string path) : mainBundlePath(std::move(path)) {}

// Works on the path text only: /Apps/Foo.app/Contents/MacOS/Foo gives /Apps/Foo.app, while
// /opt/tools/foo, outside that layout, gives its directory /opt/tools.
std::string StandinBundles::mainBundlePathForExecutable(const std::string& executablePath) {
    const fs::path directory = fs::path(executablePath).parent_path();
    if (directory.filename() == "MacOS" && directory.parent_path().filename() == "Contents")
        return directory.parent_path().parent_path().string();
    return directory.string();
}

// Each call builds a new bundle and so reads the plist again. Unlike bundleAt(), it returns a
// bundle even when the directory does not exist.
std::shared_ptr<platform::Bundle> StandinBundles::mainBundle() {
    return std::make_shared<DirectoryBundle>(mainBundlePath);
}

std::shared_ptr<platform::Bundle> StandinBundles::bundleAt(const std::string& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return nullptr;
    return std::make_shared<DirectoryBundle>(trimmed(path));
}

std::string StandinBundles::resolvingSymlinksInPath(const std::string& path) {
    std::error_code error;
    // weakly_canonical resolves the part of the path that exists and normalises the rest, so a
    // missing tail is no error. On failure the input comes back unresolved.
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? trimmed(path) : trimmed(resolved.string());
}

// "/a/b/" gives "/a", "/b" gives "/", and a bare "b" gives ".". The root stays "/".
std::string StandinBundles::deletingLastPathComponent(const std::string& path) {
    const std::string whole = trimmed(path);
    const auto slash = whole.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return whole.substr(0, slash);
}

std::string StandinBundles::lastPathComponent(const std::string& path) {
    std::string whole = trimmed(path);
    const auto slash = whole.rfind('/');
    // The root has no name after its slash, so it is returned whole; otherwise the result would be
    // empty.
    if (whole == "/" || slash == std::string::npos) return whole;
    return whole.substr(slash + 1);
}

std::string StandinBundles::pathExtension(const std::string& path) {
    const std::string extension = fs::path(lastPathComponent(path)).extension().string();
    // extension() includes the dot, which is dropped: "Foo.app/" gives "app". A name whose only
    // dot comes first, such as ".profile", has no extension.
    return extension.empty() ? extension : extension.substr(1);
}

bool StandinBundles::isExecutableFileAtPath(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace lirra::standin
