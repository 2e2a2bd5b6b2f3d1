// The plugin's tests: lirrasrc in GStreamer's harness with a bus of its
// own. Waits and scenarios are the bridge tests' (SessionSupport.hpp).
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

namespace lirra::test {

// lirrasrc in a harness that pulls its buffers, on the system clock, with
// its messages on 'bus'. Stopped and freed at the end of the scope.
class SourceHarness {
public:
    explicit SourceHarness(const std::string& downstreamCaps = "") {
        harness = gst_harness_new_with_padnames("lirrasrc", nullptr, "src");
        gst_harness_use_systemclock(harness);
        if (!downstreamCaps.empty()) gst_harness_set_sink_caps_str(harness, downstreamCaps.c_str());
        bus = gst_bus_new();
        gst_element_set_bus(harness->element, bus);
        GstPad* src = gst_element_get_static_pad(harness->element, "src");
        gst_pad_add_probe(src,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &SourceHarness::handOver, this, nullptr);
        gst_object_unref(src);
    }
    ~SourceHarness() {
        gst_element_set_state(harness->element, GST_STATE_NULL);
        gst_element_set_bus(harness->element, nullptr);
        gst_object_unref(bus);
        gst_harness_teardown(harness);
    }
    SourceHarness(const SourceHarness&) = delete;
    SourceHarness& operator=(const SourceHarness&) = delete;

    GstElement* element() const { return harness->element; }

    // The harness's own pull calls, with the hand-over made visible.
    GstBuffer* pull() { return taken(gst_harness_pull(harness)); }
    GstBuffer* tryPull() { return taken(gst_harness_try_pull(harness)); }
    GstEvent* tryPullEvent() { return taken(gst_harness_try_pull_event(harness)); }
    GstStateChangeReturn play() { return gst_element_set_state(harness->element, GST_STATE_PLAYING); }

    // The next error on the bus (its text), "" when none came in time.
    std::string error(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        GstMessage* m =
            gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeout.count()) * GST_SECOND, GST_MESSAGE_ERROR);
        if (m == nullptr) return "";
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        std::string text = err->message;
        g_error_free(err);
        gst_message_unref(m);
        return text;
    }

    GstHarness* harness;
    GstBus* bus;

private:
    // The harness hands buffers and events from the streaming thread to the
    // test's thread through a GLib queue, which ThreadSanitizer cannot see:
    // this mutex, released as each one leaves the source and taken once it
    // was pulled, shows the hand-over to it.
    static GstPadProbeReturn handOver(GstPad*, GstPadProbeInfo*, gpointer self) {
        std::lock_guard<std::mutex> lock(static_cast<SourceHarness*>(self)->handOver_);
        return GST_PAD_PROBE_OK;
    }
    template <typename T>
    T* taken(T* item) {
        std::lock_guard<std::mutex> lock(handOver_);
        return item;
    }
    std::mutex handOver_;
};

// A pipeline from gst-launch syntax with one lirrasrc (named "src") and,
// when it pulls, an appsink named "out"; set to NULL and freed at the end
// of the scope.
class LaunchedPipeline {
public:
    explicit LaunchedPipeline(const std::string& description) {
        GError* error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << description << ": " << error->message;
            g_error_free(error);
        }
        bus = gst_element_get_bus(pipeline);
        GstElement* src = element("src");
        GstPad* pad = gst_element_get_static_pad(src, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &LaunchedPipeline::handOver, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(src);
    }
    ~LaunchedPipeline() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
    }
    LaunchedPipeline(const LaunchedPipeline&) = delete;
    LaunchedPipeline& operator=(const LaunchedPipeline&) = delete;

    // A new reference.
    GstElement* element(const char* name) const { return gst_bin_get_by_name(GST_BIN(pipeline), name); }
    GstStateChangeReturn play() { return gst_element_set_state(pipeline, GST_STATE_PLAYING); }

    // The next sample of "out" (the caller's), nullptr when none came in time.
    GstSample* pull(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        GstElement* out = element("out");
        GstSample* sample = nullptr;
        g_signal_emit_by_name(out, "try-pull-sample", static_cast<GstClockTime>(timeout.count()) * GST_SECOND, &sample);
        gst_object_unref(out);
        std::lock_guard<std::mutex> lock(handOver_);
        return sample;
    }

    // The next message of a type (the caller's), nullptr when none came.
    GstMessage* next(GstMessageType type, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeout.count()) * GST_SECOND, type);
    }

    GstElement* pipeline;
    GstBus* bus;

private:
    // As SourceHarness's: the hand-over of buffers between threads through
    // GLib's queues, shown to ThreadSanitizer.
    static GstPadProbeReturn handOver(GstPad*, GstPadProbeInfo*, gpointer self) {
        std::lock_guard<std::mutex> lock(static_cast<LaunchedPipeline*>(self)->handOver_);
        return GST_PAD_PROBE_OK;
    }
    std::mutex handOver_;
};

// The text of an error or warning message.
inline std::string messageText(GstMessage* m) {
    GError* err = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &err, nullptr);
    else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(m, &err, nullptr);
    else
        return "";
    std::string text = err->message;
    g_error_free(err);
    return text;
}

}  // namespace lirra::test
