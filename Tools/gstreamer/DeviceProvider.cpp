/*
 * Turns camera listings into GstDevice objects, once through probe() or continuously between
 * startMonitor() and stopMonitor(). A listing is reduced to Listed values, which announceChanges()
 * compares by MX id with the devices already announced, then tells GStreamer what was added,
 * changed or removed. The Monitor holds the thread, the stop flag and a reference to each
 * announced device. Its map has no lock: startMonitor() fills it before the thread exists, the
 * thread has it while running, and stopMonitor() touches it after the join.
 */
#include "DeviceProvider.hpp"

#include "CameraCaps.hpp"
#include "CameraListing.hpp"
#include "LirraDebug.hpp"
#include "LirraBridge.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#endif

namespace {

// How often a monitored provider reads the list again. One listing is one
// bus enumeration plus a USB scan per booted camera.
constexpr std::chrono::milliseconds kRelist{1000};

// What the provider compares between two listings.
struct Listed {
    // Also the key of Monitor::announced: a new id reads as another camera, while a change in the
    // other three fields is announced as a changed device.
    std::string mxid;
    std::string name;
    int state = 0;
    bool openable = false;
    bool operator==(const Listed& o) const {
        return mxid == o.mxid && name == o.name && state == o.state && openable == o.openable;
    }
};

// nullopt when the listing failed: the monitor then keeps what it
// announced rather than report every camera gone.
std::optional<std::vector<Listed>> listCameras() {
    std::string failure;
    const auto entries = lirra::tool::listedCameras(failure);
    // An empty list is not a failure. It passes on as a result and makes announceChanges() remove
    // every device.
    if (!entries) {
        GST_WARNING("cannot list cameras: %s", failure.c_str());
        return std::nullopt;
    }
    std::vector<Listed> out;
    for (const auto& e : *entries)
        out.push_back(Listed{lirra::tool::field(e.mxid, sizeof e.mxid), lirra::tool::field(e.name, sizeof e.name),
                             e.state, e.openable});
    return out;
}

// The monitor's thread and what it last announced. Owned by the provider
// between start and stop.
struct Monitor {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // guarded by mutex
    std::thread thread;
    std::map<std::string, std::pair<Listed, GstDevice*>> announced;  // monitor thread only (and stop after join)
};

}  // namespace

struct _GstLirraDevice {
    GstDevice parent;
    gchar* mxid;
};

struct _GstLirraDeviceProvider {
    GstDeviceProvider parent;
    Monitor* monitor;  // while started
};

G_DEFINE_TYPE(GstLirraDevice, gst_lirra_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(GstLirraDeviceProvider, gst_lirra_device_provider, GST_TYPE_DEVICE_PROVIDER)
GST_DEVICE_PROVIDER_REGISTER_DEFINE(lirradeviceprovider, "lirradeviceprovider", GST_RANK_PRIMARY,
                                    GST_TYPE_LIRRA_DEVICE_PROVIDER)

namespace {

// The returned reference is floating, so callers sink it with gst_object_ref_sink() before keeping
// it.
GstDevice* makeDevice(const Listed& camera) {
    // Only these two fields are filled in; the rest of the entry is zero when cameraState() reads
    // it.
    lirra_device_entry entry{};
    entry.state = camera.state;
    entry.openable = camera.openable;
    const lirra::tool::CameraState state = lirra::tool::cameraState(entry);
    GstStructure* props = gst_structure_new(
        "lirra-camera", "device.api", G_TYPE_STRING, "lirra", "device.serial", G_TYPE_STRING, camera.mxid.c_str(),
        "lirra.mxid", G_TYPE_STRING, camera.mxid.c_str(), "lirra.name", G_TYPE_STRING, camera.name.c_str(),
        "lirra.state", G_TYPE_STRING, state.key, "lirra.state-text", G_TYPE_STRING, state.words, "lirra.openable",
        G_TYPE_BOOLEAN, camera.openable ? TRUE : FALSE, nullptr);
    GstCaps* caps = lirra::gst::offeredCaps();
    const std::string display = "Lirra camera " + camera.mxid + (camera.name.empty() ? "" : " (" + camera.name + ")");
    auto* device =
        static_cast<GstLirraDevice*>(g_object_new(GST_TYPE_LIRRA_DEVICE, "display-name", display.c_str(), "caps", caps,
                                                  "device-class", "Video/Source", "properties", props, nullptr));
    // The device needs its own copy, because createElement() may read the id long after the Listed
    // is gone. finalizeDevice() frees it.
    device->mxid = g_strdup(camera.mxid.c_str());
    gst_caps_unref(caps);
    gst_structure_free(props);
    return GST_DEVICE(device);
}

// Passes on the factory's null when lirrasrc is not registered.
GstElement* createElement(GstDevice* device, const gchar* name) {
    GstElement* element = gst_element_factory_make("lirrasrc", name);
    if (element != nullptr) g_object_set(element, "camera", GST_LIRRA_DEVICE(device)->mxid, nullptr);
    return element;
}

// Refuses an element with no factory or from another one, since its "camera" property may be
// absent or mean something else.
gboolean reconfigureElement(GstDevice* device, GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr || std::strcmp(GST_OBJECT_NAME(factory), "lirrasrc") != 0) return FALSE;
    g_object_set(element, "camera", GST_LIRRA_DEVICE(device)->mxid, nullptr);
    return TRUE;
}

void finalizeDevice(GObject* object) {
    g_free(GST_LIRRA_DEVICE(object)->mxid);
    G_OBJECT_CLASS(gst_lirra_device_parent_class)->finalize(object);
}

// A failed listing gives an empty list here, as there is no earlier result to keep. The monitor's
// state is not touched.
GList* probe(GstDeviceProvider* /*provider*/) {
    GList* devices = nullptr;
    for (const Listed& camera : listCameras().value_or(std::vector<Listed>{}))
        devices = g_list_append(devices, gst_object_ref_sink(makeDevice(camera)));
    return devices;
}

// The monitor thread: one listing now, then one per period until stop.
void announceChanges(GstDeviceProvider* provider, Monitor& m) {
    const auto listed = listCameras();
    if (!listed) return;
    const std::vector<Listed>& now = *listed;
    // Example: A and B are announced, and the listing holds A unchanged and C. A moves to next, C
    // is added, and B, left behind in announced, is removed.
    std::map<std::string, std::pair<Listed, GstDevice*>> next;
    for (const Listed& camera : now) {
        auto known = m.announced.find(camera.mxid);
        if (known != m.announced.end() && known->second.first == camera) {
            // The device's reference moves with the pointer, so no ref or unref is needed. Erasing
            // the old entry keeps the last loop from removing a camera that is still there.
            next.emplace(camera.mxid, known->second);
            m.announced.erase(known);
            continue;
        }
        GstDevice* device = GST_DEVICE(gst_object_ref_sink(makeDevice(camera)));
        if (known != m.announced.end()) {
            // gst_device_provider_device_changed takes the new device's
            // floating reference; the provider holds its own.
            gst_device_provider_device_changed(provider, GST_DEVICE(gst_object_ref(device)), known->second.second);
            // Given up only after the call above, which still names the old device as the one
            // replaced.
            gst_object_unref(known->second.second);
            m.announced.erase(known);
        } else {
            gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(device)));
        }
        next.emplace(camera.mxid, std::make_pair(camera, device));
    }
    for (auto& [mxid, gone] : m.announced) {
        gst_device_provider_device_remove(provider, gone.second);
        gst_object_unref(gone.second);
    }
    // The old map's remaining pointers have lost their references, so it must be replaced before
    // the next round.
    m.announced = std::move(next);
}

// The first listing runs on the caller's thread, so cameras already present are announced before
// this returns. If it fails, the start still succeeds and the thread tries again one period later.
gboolean startMonitor(GstDeviceProvider* provider) {
    auto* self = GST_LIRRA_DEVICE_PROVIDER(provider);
    auto* m = new Monitor;
    self->monitor = m;
    announceChanges(provider, *m);
    // The thread uses the bare provider pointer; this reference keeps it valid until stopMonitor()
    // has joined.
    gst_object_ref(provider);
    m->thread = std::thread([provider, m] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), "lirra-devmon");
#endif
        std::unique_lock<std::mutex> lock(m->mutex);
        // The predicate is tested before each sleep, so a stop requested during a listing ends the
        // loop without another wait. The period runs from the end of a listing: one that takes 200
        // ms gives a round about every 1200 ms.
        while (!m->wake.wait_for(lock, kRelist, [m] { return m->stopping; })) {
            // Unlocked so that stopMonitor() can set the flag during a listing. Its join still
            // waits for that listing to end.
            lock.unlock();
            announceChanges(provider, *m);
            lock.lock();
        }
    });
    return TRUE;
}

void stopMonitor(GstDeviceProvider* provider) {
    auto* self = GST_LIRRA_DEVICE_PROVIDER(provider);
    Monitor* m = self->monitor;
    if (m == nullptr) return;
    {
        // Setting the flag under the mutex keeps the thread from missing the wake-up between its
        // test and its sleep.
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stopping = true;
    }
    m->wake.notify_all();
    m->thread.join();
    for (auto& [mxid, known] : m->announced) {
        gst_device_provider_device_remove(provider, known.second);
        gst_object_unref(known.second);
    }
    self->monitor = nullptr;
    delete m;
    gst_object_unref(provider);
}

}  // namespace

static void gst_lirra_device_class_init(GstLirraDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = createElement;
    GST_DEVICE_CLASS(klass)->reconfigure_element = reconfigureElement;
    G_OBJECT_CLASS(klass)->finalize = finalizeDevice;
}

static void gst_lirra_device_init(GstLirraDevice* device) {
    device->mxid = nullptr;
}

static void gst_lirra_device_provider_class_init(GstLirraDeviceProviderClass* klass) {
    auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = probe;
    provider->start = startMonitor;
    provider->stop = stopMonitor;
    gst_device_provider_class_set_static_metadata(provider, "Lirra camera provider", "Source/Video",
                                                  "Lists Lirra USB cameras and follows them coming and going",
                                                  "The Lirra project");
}

static void gst_lirra_device_provider_init(GstLirraDeviceProvider* provider) {
    // stopMonitor() takes null to mean not started and returns at once.
    provider->monitor = nullptr;
}
