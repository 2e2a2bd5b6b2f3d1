/*
 * Holds the simulated cameras and moves them between states, at once through setState or later
 * through a queue of timed events. leaveBus takes a camera off the bus and queues its return; the
 * timer thread sleeps until the earliest event is due and then applies it with setState, whose
 * notification wakes the threads waiting on `changed`. An event carries the camera's epoch from
 * when it was queued, so any later state change makes it void. Replacing or forgetting the
 * scenario marks the old cameras as gone, because callers may still hold pointers to them.
 */
#include "world/Bus.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "XLink/XLink.h"
#include "world/Environment.hpp"

namespace lirra::sim::detail {

Bus& Bus::instance() {
    // Never destroyed: device threads of connections a caller never closed may
    // still lock it during exit. The reaper below only stops the timer thread
    // and removes the USB testbed.
    static Bus* bus = new Bus();
    static struct Reaper {
        ~Reaper() { bus->shutdown(); }
    } reaper;
    return *bus;
}

void Bus::shutdown() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex);
        timerStop = true;
        // Moved out here but joined only after the lock is released: timerLoop needs mutex to see
        // timerStop, so joining under the lock would deadlock.
        t = std::move(timer);
        // No state change will be carried out any more: waiters must not
        // wait for one.
        events.clear();
        usbClear();
        usb.reset();
    }
    changed.notify_all();
    timerWake.notify_all();
    if(t.joinable()) t.join();
}

void Bus::ensureLoaded(std::unique_lock<std::mutex>&) {
    if(!loaded) {
        const char* path = std::getenv("LIRRA_SIM_SCENARIO");
        if(path && *path) {
            const auto text = readTextFile(path);
            if(!text) {
                loadError = std::string("simulated camera bus: cannot read scenario file '") + path + "' (LIRRA_SIM_SCENARIO)";
            } else {
                try {
                    // Parsing finishes before install is entered, so a text that does not parse
                    // leaves the cameras untouched.
                    install(parseScenario(*text));
                } catch(const std::exception& e) {
                    loadError = std::string("simulated camera bus: bad scenario file '") + path + "' (LIRRA_SIM_SCENARIO): " + e.what();
                }
            }
        } else {
            install(parseScenario(builtInScenario()));
        }
        // Set after a failed load too: later calls then throw the stored loadError without reading
        // the file again, until install or forget clears it.
        loaded = true;
    }
    if(loadError) throw std::runtime_error(*loadError);
}

void Bus::install(Scenario s) {
    ensureUsb();
    usbClear();
    // Threads waiting on an old camera keep it alive through their own pointer; this flag is how
    // they learn that it will not come back.
    for(auto& c : cameras) c->onBus = false;
    cameras.clear();
    for(auto it = events.begin(); it != events.end();) {
        it = events.erase(it);
    }
    settings = std::move(s);
    for(auto& config : settings.cameras) {
        auto cam = std::make_shared<Camera>(config);
        cameras.push_back(cam);
        usbSync(*cam);
    }
    settings.cameras.clear();
    loaded = true;
    loadError.reset();
    resetCounters();
    changed.notify_all();
}

void Bus::forget() {
    usbClear();
    for(auto& c : cameras) c->onBus = false;
    cameras.clear();
    events.clear();
    settings = Scenario{};
    loaded = false;
    loadError.reset();
    resetCounters();
    changed.notify_all();
}

// inputsInFlight and the live counts are left alone: they are settled by later subtraction, so
// zeroing them here would drive them negative.
void Bus::resetCounters() {
    failEnumRemaining = 0;
    failEnumWhat.clear();
    enumCount = 0;
    crashDumps = 0;
    searchSlackSum = SteadyClock::duration::zero();
}

SteadyClock::duration Bus::scaled(double ms) const {
    // The loader bounds delays and the scale; the clamp keeps a deadline of
    // now + delay representable whatever reaches here (environment timeouts
    // included), and a NaN counts as no delay.
    constexpr double kMaxNs = 1e17;  // about three years
    // Milliseconds to scaled nanoseconds: 1500 ms at a timeScale of 0.1 gives 1.5e8 ns, which is
    // 150 ms.
    double ns = ms * settings.timeScale * 1e6;
    // Negated because every ordered comparison with NaN is false: `ns <= 0` would let a NaN
    // through to the integer cast.
    if(!(ns > 0)) ns = 0;
    if(ns > kMaxNs) ns = kMaxNs;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(static_cast<long long>(ns)));
}

SteadyClock::duration Bus::scaled(std::chrono::milliseconds ms) const {
    return scaled(static_cast<double>(ms.count()));
}

SteadyClock::duration Bus::envTimeout(const char* var, std::chrono::milliseconds unit, std::chrono::milliseconds dflt) const {
    return scaled(envDuration(var, unit, dflt));
}

SteadyClock::duration Bus::bootupTimeout() const {
    return envTimeout("DEPTHAI_BOOTUP_TIMEOUT", std::chrono::milliseconds(1), dai::XLinkConnection::WAIT_FOR_BOOTUP_TIMEOUT);
}

std::shared_ptr<Camera> Bus::findByMxid(const std::string& mxid, bool includeOffBus) const {
    for(auto& c : cameras) {
        if(c->mxid == mxid && (includeOffBus || c->state != CamState::OffBus)) return c;
    }
    return nullptr;
}

std::shared_ptr<Camera> Bus::findByName(const std::string& name, bool includeOffBus) const {
    for(auto& c : cameras) {
        if(c->config.name == name && (includeOffBus || c->state != CamState::OffBus)) return c;
    }
    return nullptr;
}

// Current ids are tried on all cameras before scenario ids, so a camera now using an id wins over
// one that merely started with it.
std::shared_ptr<Camera> Bus::findAny(const std::string& mxid) const {
    for(auto& c : cameras) {
        if(c->mxid == mxid) return c;
    }
    for(auto& c : cameras) {
        if(c->config.mxid == mxid) return c;
    }
    return nullptr;
}

int Bus::onBusCount() const {
    int count = 0;
    for(const auto& c : cameras) count += c->state != CamState::OffBus ? 1 : 0;
    return count;
}

dai::DeviceInfo Bus::infoOf(const Camera& cam) const {
    const XLinkDeviceState_t state = cam.listedState ? *cam.listedState : xlinkState(cam.state);
    return dai::DeviceInfo(cam.config.name, cam.mxid, state, X_LINK_USB_VSC, X_LINK_MYRIAD_X, cam.config.status);
}

std::vector<dai::DeviceInfo> Bus::enumerate() {
    ++enumCount;
    if(failEnumRemaining != 0) {
        // A negative count is never decremented and so fails every call; a positive one runs down
        // to zero. Failed calls are included in enumCount.
        if(failEnumRemaining > 0) --failEnumRemaining;
        throw std::runtime_error(failEnumWhat);
    }
    std::vector<dai::DeviceInfo> out;
    for(auto& c : cameras) {
        if(c->state != CamState::OffBus) out.push_back(infoOf(*c));
    }
    // XLink promises no order: with the scenario's say-so every call starts
    // the list at another camera.
    if(settings.enumerationOrderVaries && out.size() > 1) {
        // With cameras A, B, C and enumCount 4 the shift is 4 % 3 = 1, giving B, C, A.
        std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(enumCount % static_cast<int>(out.size())), out.end());
    }
    return out;
}

void Bus::failEnumerations(int count, std::string what) {
    failEnumRemaining = count < 0 ? -1 : count;
    failEnumWhat = std::move(what);
}

void Bus::plug(CameraConfig config) {
    for(auto& c : cameras) {
        if(c->mxid == config.mxid || c->config.mxid == config.mxid) {
            throw std::invalid_argument("camera: duplicate MX id '" + config.mxid + "'");
        }
    }
    // Numbered from the current list size: with two cameras present the new one becomes "1.3".
    if(config.name.empty()) config.name = "1." + std::to_string(cameras.size() + 1);
    auto cam = std::make_shared<Camera>(std::move(config));
    cameras.push_back(cam);
    // The state stays the same; the call is made for its side effects, the USB view update and
    // waking searches that may now find the camera.
    setState(*cam, cam->state);
}

void Bus::unplug(const std::shared_ptr<Camera>& cam) {
    cam->state = CamState::OffBus;
    ++cam->epoch;
    // Makes timerLoop discard a return still queued for this camera, and ends waits that test
    // onBus.
    cam->onBus = false;
    setState(*cam, CamState::OffBus);
    cameras.erase(std::remove(cameras.begin(), cameras.end(), cam), cameras.end());
    changed.notify_all();
}

void Bus::inputAccepted() {
    ++inputsInFlight;
}

void Bus::inputsSettled(int count) {
    if(count == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        inputsInFlight -= count;
    }
    changed.notify_all();
}

void Bus::waitForInputsDelivered(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    // The timeout is real time, not scaled by timeScale, and running out of it is not reported to
    // the caller.
    changed.wait_for(lock, timeout, [&] { return inputsInFlight <= 0; });
}

LiveCounts Bus::liveCounts() const {
    LiveCounts c;
    c.deviceConnections = liveConnections.load();
    c.queues = liveQueues.load();
    c.threads = liveThreads.load();
    // Includes events already made void by a newer state change, since they stay queued until they
    // fall due.
    c.pendingTransitions = static_cast<int>(events.size());
    return c;
}

void Bus::setState(Camera& cam, CamState s) {
    cam.state = s;
    cam.stateSince = SteadyClock::now();
    ++cam.epoch;
    usbSync(cam);
    changed.notify_all();
}

void Bus::leaveBus(const std::shared_ptr<Camera>& cam, CamState after, SteadyClock::duration delay, std::optional<std::string> newMxid) {
    setState(*cam, CamState::OffBus);
    // After shutdown nothing comes back: no event is left for a waiter to
    // wait for.
    if(timerStop) return;
    // Must follow setState, which bumps the epoch: going from 4 to 5, the event stores 5 and is
    // dropped if another change makes it 6.
    events.emplace(SteadyClock::now() + delay, Event{cam, cam->epoch, after, std::move(newMxid)});
    if(!timer.joinable()) {
        timer = std::thread([this] { timerLoop(); });
    }
    // The new event may be due before the one the timer is sleeping towards, so it has to look at
    // the queue again.
    timerWake.notify_all();
}

dai::UsbSpeed Camera::speed() const {
    if(state == CamState::Unbooted) return dai::UsbSpeed::HIGH;
    // Relies on the enumerators rising with speed. On a SUPER link a HIGH limit gives HIGH, and a
    // FULL limit is raised to HIGH.
    if(state == CamState::Booted && speedLimit && static_cast<int>(*speedLimit) < static_cast<int>(config.usbSpeed)) {
        // A limit below high speed still enumerates at high speed.
        return static_cast<int>(*speedLimit) < static_cast<int>(dai::UsbSpeed::HIGH) ? dai::UsbSpeed::HIGH : *speedLimit;
    }
    return config.usbSpeed;
}

void Bus::rebootToInitial(const std::shared_ptr<Camera>& cam) {
    if(!cam->onBus) return;
    cam->speedLimit.reset();
    leaveBus(cam, cam->config.state, scaled(cam->config.offBusMs), cam->config.mxid);
}

void Bus::timerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while(!timerStop) {
        if(events.empty()) {
            timerWake.wait(lock);
            continue;
        }
        const auto due = events.begin()->first;
        if(SteadyClock::now() < due) {
            // Waking proves nothing by itself: an earlier event may have arrived or the queue been
            // cleared, so the loop starts over.
            timerWake.wait_until(lock, due);
            continue;
        }
        Event ev = std::move(events.begin()->second);
        events.erase(events.begin());
        // A camera that changed state in the meantime (unplugged, replaced,
        // rebooted again) ignores the stale event.
        if(!ev.cam->onBus || ev.cam->epoch != ev.epoch) {
            // Needed although no state changed: a waiter past its deadline sleeps without a
            // timeout while dueBy holds, and this event may have been the one holding it.
            changed.notify_all();
            continue;
        }
        // Assigned before setState, so the USB update and the woken searches already see the new
        // id.
        if(ev.newMxid) ev.cam->mxid = *ev.newMxid;
        setState(*ev.cam, ev.state);
    }
}

}  // namespace lirra::sim::detail
