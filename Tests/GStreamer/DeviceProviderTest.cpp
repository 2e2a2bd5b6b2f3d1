// lirradeviceprovider on the simulated camera bus: the scenario's cameras
// listed with their ids and states, a camera leaving and one coming while
// monitored, and the element each device makes.
#include "GstTestSupport.hpp"
#include "SessionSupport.hpp"

#include <lirra/sim/Simulator.hpp>

#include <map>
#include <string>

namespace {

using lirra::test::waitUntil;

std::string twoCameras() {
    return lirra::test::scenario({lirra::test::camera("DEV1", "unbooted"), lirra::test::camera("DEV2", "bootloader")});
}

// Reads one string field of a device's property structure. The structure returned is the caller's
// to free, and the string inside belongs to it, so the text is copied before the free. A field
// that is missing or not a string comes back as "".
std::string property(GstDevice* device, const char* key) {
    GstStructure* props = gst_device_get_properties(device);
    const gchar* value = gst_structure_get_string(props, key);
    std::string out = value != nullptr ? value : "";
    gst_structure_free(props);
    return out;
}

// The caller owns the returned reference. The check is an EXPECT because ASSERT needs a function
// returning void, so each test asserts on the result again before using it.
GstDeviceProvider* provider() {
    GstDeviceProvider* p = gst_device_provider_factory_get_by_name("lirradeviceprovider");
    EXPECT_NE(p, nullptr);
    return p;
}

TEST(DeviceProvider, ListsTheCamerasWithTheirStatesAndMakesTheirSources) {
    lirra::sim::loadScenario(twoCameras());
    GstDeviceProvider* p = provider();
    ASSERT_NE(p, nullptr);
    GList* devices = gst_device_provider_get_devices(p);
    std::map<std::string, GstDevice*> byId;
    for (GList* l = devices; l != nullptr; l = l->next) {
        auto* d = GST_DEVICE(l->data);
        // The map only borrows the devices, whose references stay with the list until it is freed
        // at the end. Keying by id makes the test independent of the listing order.
        byId[property(d, "lirra.mxid")] = d;
    }
    // These must stop the test on failure, since operator[] below would insert a null device for a
    // missing id.
    ASSERT_EQ(byId.size(), 2u);
    ASSERT_TRUE(byId.count("DEV1") && byId.count("DEV2"));
    EXPECT_EQ(property(byId["DEV1"], "lirra.state"), "unbooted");
    EXPECT_EQ(property(byId["DEV2"], "lirra.state"), "bootloader");
    EXPECT_TRUE(gst_device_has_classes(byId["DEV1"], "Video/Source"));
    gboolean openable = FALSE;
    GstStructure* props = gst_device_get_properties(byId["DEV1"]);
    // Only the field's presence and boolean type are checked here, not its value.
    EXPECT_TRUE(gst_structure_get_boolean(props, "lirra.openable", &openable));
    gst_structure_free(props);

    GstCaps* caps = gst_device_get_caps(byId["DEV1"]);
    GstCaps* hd = gst_caps_from_string("video/x-raw,format=NV12,width=1280,height=720,framerate=30/1");
    EXPECT_TRUE(gst_caps_can_intersect(caps, hd));
    gst_caps_unref(hd);
    gst_caps_unref(caps);

    // The second camera is used so that the element's camera property must come from its own
    // device.
    GstElement* source = gst_device_create_element(byId["DEV2"], "fromdevice");
    ASSERT_NE(source, nullptr);
    gchar* camera = nullptr;
    g_object_get(source, "camera", &camera, nullptr);
    EXPECT_STREQ(camera, "DEV2");
    g_free(camera);
    gst_object_unref(source);

    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(p);
}

// Waits for the next device message of a kind about a camera.
bool announced(GstBus* bus, GstMessageType type, const std::string& mxid) {
    // Popping discards the messages it passes over, of the wrong type or about another camera, so
    // successive calls must follow the order in which the announcements are posted.
    return waitUntil([&] {
        while (GstMessage* m = gst_bus_pop_filtered(bus, type)) {
            GstDevice* d = nullptr;
            if (type == GST_MESSAGE_DEVICE_ADDED)
                gst_message_parse_device_added(m, &d);
            else
                gst_message_parse_device_removed(m, &d);
            // The parsed device is a reference of its own, released apart from the message.
            const bool match = property(d, "lirra.mxid") == mxid;
            gst_object_unref(d);
            gst_message_unref(m);
            if (match) return true;
        }
        return false;
    });
}

TEST(DeviceProvider, FollowsCamerasThatLeaveAndCome) {
    lirra::sim::loadScenario(twoCameras());
    GstDeviceProvider* p = provider();
    ASSERT_NE(p, nullptr);
    GstBus* bus = gst_device_provider_get_bus(p);
    ASSERT_TRUE(gst_device_provider_start(p));
    // Cameras present before the start are announced as added too.
    EXPECT_TRUE(announced(bus, GST_MESSAGE_DEVICE_ADDED, "DEV1"));
    EXPECT_TRUE(announced(bus, GST_MESSAGE_DEVICE_ADDED, "DEV2"));

    lirra::sim::unplug("DEV1");
    EXPECT_TRUE(announced(bus, GST_MESSAGE_DEVICE_REMOVED, "DEV1"));
    lirra::sim::plug(lirra::test::camera("DEV3", "unbooted"));
    EXPECT_TRUE(announced(bus, GST_MESSAGE_DEVICE_ADDED, "DEV3"));

    gst_device_provider_stop(p);
    gst_object_unref(bus);
    gst_object_unref(p);
}

}  // namespace
