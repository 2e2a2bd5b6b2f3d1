// Who may hold lirra view's connections, and how many the process's
// descriptors allow.
//
// A connection is unproven until a request on it shows the run's token.
// Unproven connections (no request yet, or only requests without the token:
// the page's own files, or anyone's) share a small budget of their own;
// when it is full, the oldest of them is closed to make room for a new one.
// Connections that showed the token (the owner's pages, their requests and
// sockets) have the connection limit to themselves; beyond it a request is
// answered 503. So a local process without the token cannot take the
// owner's place by holding connections open: it only ever pushes out its
// own oldest, and the owner's new connection, the newest, is read first.
//
// Threads: the server's I/O thread only. No networking here.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <unordered_set>

namespace lirra::tool::view {

class ConnectionBudget {
public:
    using Id = const void*;

    ConnectionBudget(std::size_t proven, std::size_t unproven) : provenLimit_(proven), unprovenLimit_(unproven) {}
    // New limits; connections beyond them stay until they go (or are pushed
    // out by newer unproven ones).
    void setLimits(std::size_t proven, std::size_t unproven) {
        provenLimit_ = proven;
        unprovenLimit_ = unproven;
    }

    // A new connection, unproven. Returns the one to close to make room for
    // it (the oldest unproven, taken out of the budget), or nullptr.
    Id admit(Id c);
    // c showed the token. False when the proven connections are at their
    // limit: c stays unproven (it is then answered 503).
    bool prove(Id c);
    bool isProven(Id c) const { return proven_.count(c) != 0; }
    // A page's socket takes over its HTTP connection's place (proven).
    void handOver(Id from, Id to);
    // c is gone; nothing for one that was already pushed out.
    void release(Id c);
    // The oldest unproven connection, taken out of the budget (to close
    // when the process runs out of descriptors), or nullptr.
    Id evictOldest();

    std::size_t proven() const { return proven_.size(); }
    std::size_t unproven() const { return unproven_.size(); }

private:
    std::size_t provenLimit_;
    std::size_t unprovenLimit_;
    std::list<Id> unproven_;  // oldest first
    std::unordered_map<Id, std::list<Id>::iterator> where_;
    std::unordered_set<Id> proven_;
};

// The limits a process with this many descriptors, 'inUse' of them open
// for other things, can keep: a margin is left for what the session may
// still open, a small share goes to unproven connections and the rest (at
// most 4096) to connections that showed the token. Out of descriptors all
// the same, the server still answers (ViewServer.cpp, acceptFailed).
struct ConnectionLimits {
    std::size_t proven = 0;
    std::size_t unproven = 0;
};
ConnectionLimits connectionLimitsFor(std::size_t descriptors, std::size_t inUse);

// Raises the process's descriptor limit to its hard limit (no further than
// the connections can use) and returns the limit now in force.
std::size_t raiseDescriptorLimit();
// The process's open descriptors now (0 when they cannot be counted).
std::size_t descriptorsInUse();

}  // namespace lirra::tool::view
