#include "ConnectionBudget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace lirra::tool::view {
namespace {

constexpr std::size_t kMostProven = 4096;
constexpr std::size_t kMostUnproven = 64;
constexpr std::size_t kLeastEach = 8;

}  // namespace

ConnectionBudget::Id ConnectionBudget::admit(Id c) {
    Id evicted = nullptr;
    if (unproven_.size() >= unprovenLimit_) evicted = evictOldest();
    unproven_.push_back(c);
    where_[c] = std::prev(unproven_.end());
    return evicted;
}

bool ConnectionBudget::prove(Id c) {
    if (proven_.count(c) != 0) return true;
    if (proven_.size() >= provenLimit_) return false;
    const auto at = where_.find(c);
    if (at != where_.end()) {
        unproven_.erase(at->second);
        where_.erase(at);
    }
    proven_.insert(c);
    return true;
}

void ConnectionBudget::handOver(Id from, Id to) {
    if (proven_.erase(from) != 0) proven_.insert(to);
}

void ConnectionBudget::release(Id c) {
    proven_.erase(c);
    const auto at = where_.find(c);
    if (at == where_.end()) return;
    unproven_.erase(at->second);
    where_.erase(at);
}

ConnectionBudget::Id ConnectionBudget::evictOldest() {
    if (unproven_.empty()) return nullptr;
    const Id oldest = unproven_.front();
    unproven_.pop_front();
    where_.erase(oldest);
    return oldest;
}

ConnectionLimits connectionLimitsFor(std::size_t descriptors, std::size_t inUse) {
    // Kept aside for what the session may still open (USB, the camera
    // library's links, files): a fixed part and a share of the whole.
    const std::size_t aside = 32 + descriptors / 16;
    const std::size_t usable = descriptors > inUse + aside ? descriptors - inUse - aside : 0;
    ConnectionLimits limits;
    limits.unproven = std::clamp(usable / 4, kLeastEach, kMostUnproven);
    limits.proven = std::clamp(usable > limits.unproven ? usable - limits.unproven : 0, kLeastEach, kMostProven);
    return limits;
}

std::size_t raiseDescriptorLimit() {
    // Every connection is a descriptor. Beyond what the limits above can
    // use (4160 connections, the process's own and the margin), more would
    // only invite descriptors past select()'s reach in a library that still
    // uses it.
    constexpr rlim_t kUseful = 8192;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
    const rlim_t want = files.rlim_max == RLIM_INFINITY ? kUseful : std::min(files.rlim_max, kUseful);
    if (files.rlim_cur == RLIM_INFINITY) return kUseful;
    if (files.rlim_cur >= want) return static_cast<std::size_t>(files.rlim_cur);
    rlimit raised = files;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<std::size_t>(want);
    return static_cast<std::size_t>(files.rlim_cur);
}

std::size_t descriptorsInUse() {
    DIR* dir = opendir("/dev/fd");
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

}  // namespace lirra::tool::view
