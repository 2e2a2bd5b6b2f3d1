/*
 * Implements a live push source whose callbacks pass GStreamer's requests to one SrcSession, which
 * holds the settings, the opened format and the frame queue. start() picks a format from
 * downstream's caps before it opens the camera, and getCaps(), fixate() and setCaps() then hold
 * negotiation to that format. decideAllocation() sizes the buffer pool to suit the queue. While
 * playing, create() takes buffers from the queue, and unlock() and unlockStop() switch the queue's
 * flushing flag so that a waiting create() can return.
 */
#include "LirraSrc.hpp"

#include "CameraCaps.hpp"
#include "LirraDebug.hpp"
#include "SrcProperties.hpp"
#include "SrcSession.hpp"

#include <gst/video/gstvideometa.h>
#include <gst/video/gstvideopool.h>

#include <stdexcept>

GST_DEBUG_CATEGORY(gst_lirra_src_debug);

struct _GstLirraSrc {
    GstPushSrc parent;
    lirra::gst::SrcSession* session;  // created with the object, destroyed in finalize
};

G_DEFINE_TYPE(GstLirraSrc, gst_lirra_src, GST_TYPE_PUSH_SRC)
GST_ELEMENT_REGISTER_DEFINE(lirrasrc, "lirrasrc", GST_RANK_NONE, GST_TYPE_LIRRA_SRC)

namespace {

using lirra::gst::CapsPtr;
using lirra::gst::RegionKind;
using lirra::gst::SrcSession;

// The smallest pool: the ring's buffers, one being pushed, one downstream.
constexpr guint kMinPoolBuffers = lirra::gst::FrameQueue::kCapacity + 2;

SrcSession& sessionOf(gpointer object) {
    return *GST_LIRRA_SRC(object)->session;
}

// A string property may be set to NULL, from which a std::string cannot be built, so NULL reads as
// empty.
std::string stringOf(const GValue* value) {
    const gchar* text = g_value_get_string(value);
    return text != nullptr ? text : "";
}

// Control ids are looked up first, so the switch deals only with the remaining properties.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    SrcSession& s = sessionOf(object);
    if (const auto* control = lirra::gst::controlOfProperty(id)) {
        s.setControl(*control, lirra::gst::controlFromValue(*control, value));
        return;
    }
    // setRegion() reports text it refuses with std::invalid_argument. It is caught here because an
    // exception must not unwind through the GObject C code that calls setProperty().
    auto region = [&](RegionKind kind) {
        try {
            s.setRegion(kind, stringOf(value));
        } catch (const std::invalid_argument& e) {
            // A property cannot fail: the value is refused and said so.
            GST_ELEMENT_WARNING(object, RESOURCE, SETTINGS, ("%s: %s", param->name, e.what()), (nullptr));
        }
    };
    switch (id) {
    case lirra::gst::kPropCamera: s.setCamera(stringOf(value)); break;
    case lirra::gst::kPropOrientation: s.setOrientation(g_value_get_enum(value)); break;
    case lirra::gst::kPropTuningFile: s.setTuningFile(stringOf(value)); break;
    case lirra::gst::kPropFocusRegion: region(RegionKind::Focus); break;
    case lirra::gst::kPropAfRegion: region(RegionKind::Autofocus); break;
    case lirra::gst::kPropExposureRegion: region(RegionKind::Exposure); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
    }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
    const SrcSession& s = sessionOf(object);
    if (const auto* control = lirra::gst::controlOfProperty(id)) {
        lirra::gst::controlToValue(*control, s.control(*control), value);
        return;
    }
    switch (id) {
    case lirra::gst::kPropCamera: g_value_set_string(value, s.camera().c_str()); break;
    case lirra::gst::kPropOrientation: g_value_set_enum(value, s.orientation()); break;
    case lirra::gst::kPropTuningFile: g_value_set_string(value, s.tuningFile().c_str()); break;
    case lirra::gst::kPropFocusRegion: g_value_set_string(value, s.region(RegionKind::Focus).c_str()); break;
    case lirra::gst::kPropAfRegion: g_value_set_string(value, s.region(RegionKind::Autofocus).c_str()); break;
    case lirra::gst::kPropExposureRegion: g_value_set_string(value, s.region(RegionKind::Exposure).c_str()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
    }
}

// The session goes first, while the GstBaseSrc it was built with is still whole.
void finalize(GObject* object) {
    delete GST_LIRRA_SRC(object)->session;
    G_OBJECT_CLASS(gst_lirra_src_parent_class)->finalize(object);
}

// Runs when an application emits the "trigger-autofocus" action signal.
void triggerAutofocus(GstLirraSrc* src) {
    src->session->triggerAutofocus();
}

// The state-change thread (READY to PAUSED): the whole boot happens here,
// as a live source's start does. The format comes first, from what
// downstream accepts, since the ISP scale and the rate are fixed when the
// camera opens.
gboolean start(GstBaseSrc* base) {
    SrcSession& s = sessionOf(base);
    CapsPtr offered(lirra::gst::offeredCaps());
    // The offer is the query's filter, so the answer holds only what both sides accept. With no
    // peer linked, the query returns the filter itself and the choice is made from the whole
    // offer.
    CapsPtr acceptable(gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), offered.get()));
    const auto choice = lirra::gst::chooseOpening(acceptable.get());
    if (!choice) {
        // Asked again without the filter: the first answer may be empty and would not show what
        // downstream wanted.
        CapsPtr asked(gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), nullptr));
        GST_ELEMENT_ERROR(base, CORE, NEGOTIATION, ("%s", lirra::gst::refusalText(asked.get()).c_str()), (nullptr));
        return FALSE;
    }
    std::string failure;
    const std::string id = s.chooseCamera(failure);
    // An empty id means no camera was chosen; failure then holds the reason.
    if (id.empty()) {
        GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND, ("%s", failure.c_str()), (nullptr));
        return FALSE;
    }
    if (!s.open(id, *choice, failure)) {
        GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("%s", failure.c_str()), ("camera %s", id.c_str()));
        return FALSE;
    }
    return TRUE;
}

// The state-change thread (PAUSED to READY), after unlock() has freed the
// streaming thread: the library's teardown.
gboolean stop(GstBaseSrc* base) {
    sessionOf(base).close();
    return TRUE;
}

// Closed: every format on offer. Open: the one it was opened with.
GstCaps* getCaps(GstBaseSrc* base, GstCaps* filter) {
    // One fixed format while open keeps a renegotiation from settling on a size or rate that would
    // need the camera opened again.
    const auto opened = sessionOf(base).opened();
    GstCaps* caps = opened ? lirra::gst::capsFor(*opened) : lirra::gst::offeredCaps();
    if (filter != nullptr) {
        // With the filter first, its order of preference carries over to the result. The filter
        // still belongs to the caller, so only caps is released.
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

// The same choice as the start's, so that the default negotiation lands on
// the format the camera was opened with.
GstCaps* fixate(GstBaseSrc* base, GstCaps* caps) {
    // This function owns the caps it is given. They are released here once a choice is made;
    // otherwise the parent's fixate takes them over. Caps that allow a size at 15 and 25 fps come
    // out at 25, the rate nearest 30.
    if (const auto choice = lirra::gst::chooseOpening(caps)) {
        gst_caps_unref(caps);
        return lirra::gst::capsFor(*choice);
    }
    return GST_BASE_SRC_CLASS(gst_lirra_src_parent_class)->fixate(base, caps);
}

// The streaming thread.
gboolean setCaps(GstBaseSrc* base, GstCaps* caps) {
    SrcSession& s = sessionOf(base);
    const auto choice = lirra::gst::choiceFromCaps(caps);
    const auto opened = s.opened();
    // The comparison covers width, height and rate. A camera opened at 1920x1080 and 30 fps
    // refuses the same size at 25 fps. Caps that name no offered size at a whole rate are refused
    // even when nothing is open.
    if (!choice || (opened && !(*choice == *opened))) {
        gchar* text = gst_caps_to_string(caps);
        GST_ELEMENT_ERROR(base, CORE, NEGOTIATION,
                          ("the camera streams %dx%d at %d fps and cannot change to %s while open",
                           opened ? opened->width : 0, opened ? opened->height : 0, opened ? opened->fps : 0, text),
                          (nullptr));
        g_free(text);
        return FALSE;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    // Reached only after the checks above, so the session is not given a format that differs from
    // the one it opened.
    s.setFormat(info);
    return TRUE;
}

// A video buffer pool (downstream's when it offers one), with the video
// meta when downstream reads it, so any stride is fine.
gboolean decideAllocation(GstBaseSrc* base, GstQuery* query) {
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return FALSE;

    GstBufferPool* pool = nullptr;
    guint size = 0;
    guint min = 0;
    guint max = 0;
    const bool fromQuery = gst_query_get_n_allocation_pools(query) > 0;
    if (fromQuery) gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    // Another kind of pool may not know the video meta option set below, so it is released and a
    // video pool takes its place.
    if (pool != nullptr && !GST_IS_VIDEO_BUFFER_POOL(pool)) {
        gst_object_unref(pool);
        pool = nullptr;
    }
    if (pool == nullptr) pool = gst_video_buffer_pool_new();
    // Downstream's size and minimum can be raised here but not lowered. An NV12 frame of 1920x1080
    // needs 1920 * 1080 * 3 / 2 = 3110400 bytes, and a minimum of 2 becomes 4 + 2 = 6.
    size = std::max<guint>(size, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)));
    min = std::max(min, kMinPoolBuffers);
    // A maximum of 0 means no limit and must stay 0. Any other is kept from falling below the
    // minimum, so 4 becomes 6.
    if (max != 0) max = std::max(max, min);

    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    // Without this meta downstream assumes the default strides, so the option is set only when it
    // says it reads the meta.
    if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    // gst_buffer_pool_set_config() takes the structure over even when it fails, so the retry has
    // to fetch a new one.
    if (!gst_buffer_pool_set_config(pool, config)) {
        // The pool kept what it could; take its own parameters.
        config = gst_buffer_pool_get_config(pool);
        // Overwrites size, min and max with the pool's own values, so that the answer written to
        // the query below matches the pool.
        gst_buffer_pool_config_get_params(config, nullptr, &size, &min, &max);
        const gboolean ok = gst_buffer_pool_config_validate_params(config, caps, size, min, max);
        if (!ok || !gst_buffer_pool_set_config(pool, config)) {
            gst_object_unref(pool);
            GST_ELEMENT_ERROR(base, RESOURCE, SETTINGS, ("the buffer pool refused its configuration"), (nullptr));
            return FALSE;
        }
    }
    // An offered first entry is overwritten even if its pool was replaced. Adding a second would
    // leave the unsuitable pool first, where the base class looks.
    if (fromQuery)
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
        gst_query_add_allocation_pool(query, pool, size, min, max);
    // The query holds its own reference by now.
    gst_object_unref(pool);
    return TRUE;
}

gboolean query(GstBaseSrc* base, GstQuery* q) {
    if (GST_QUERY_TYPE(q) == GST_QUERY_LATENCY) {
        GstClockTime min = 0;
        GstClockTime max = 0;
        // Until the session can give a latency, the query falls through to the parent class.
        if (sessionOf(base).latency(min, max)) {
            GST_DEBUG_OBJECT(base, "latency %" GST_TIME_FORMAT " .. %" GST_TIME_FORMAT, GST_TIME_ARGS(min),
                             GST_TIME_ARGS(max));
            // TRUE marks the source as live, so the pipeline counts these figures in its overall
            // latency.
            gst_query_set_latency(q, TRUE, min, max);
            return TRUE;
        }
    }
    return GST_BASE_SRC_CLASS(gst_lirra_src_parent_class)->query(base, q);
}

// Called from another thread to free create() from its wait in pop(). The flag stays set, so later
// calls to create() also return at once, until unlockStop() clears it.
gboolean unlock(GstBaseSrc* base) {
    sessionOf(base).queue().setFlushing(true);
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* base) {
    sessionOf(base).queue().setFlushing(false);
    return TRUE;
}

// The streaming thread: the next buffer the frame thread filled.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    SrcSession& s = sessionOf(push);
    std::string lost;
    switch (s.queue().pop(out, &lost)) {
    case lirra::gst::FrameQueue::Result::Buffer: s.afterBuffer(); return GST_FLOW_OK;
    // An ordinary stop, so no error message is posted.
    case lirra::gst::FrameQueue::Result::Flushing: return GST_FLOW_FLUSHING;
    case lirra::gst::FrameQueue::Result::Lost: break;
    }
    // The message tells the application why, and the error return below ends the streaming task;
    // both are needed.
    GST_ELEMENT_ERROR(push, RESOURCE, READ, ("%s", lost.c_str()), (nullptr));
    return GST_FLOW_ERROR;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    // Frames are taken only while playing: a live source that is paused
    // shows nothing, and nothing stale waits for the restart.
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) sessionOf(element).setPlaying(false);
    // The order differs by direction. Going down, the session stops taking frames before the
    // parent pauses; going up, it starts only once the parent's change has not failed.
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_lirra_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && ret != GST_STATE_CHANGE_FAILURE)
        sessionOf(element).setPlaying(true);
    return ret;
}

}  // namespace

static void gst_lirra_src_class_init(GstLirraSrcClass* klass) {
    auto* object = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* base = GST_BASE_SRC_CLASS(klass);
    auto* push = GST_PUSH_SRC_CLASS(klass);

    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    // Must follow the two assignments above, since GObject refuses to install a property on a
    // class without its accessors.
    lirra::gst::installProperties(object);
    g_signal_new_class_handler("trigger-autofocus", G_TYPE_FROM_CLASS(klass),
                               static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                               G_CALLBACK(triggerAutofocus), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);

    gst_element_class_set_static_metadata(element, "Lirra camera source", "Source/Video/Hardware",
                                          "Boots a Lirra USB camera and streams its NV12 frames, with every image "
                                          "control as a property",
                                          "The Lirra project");
    GstCaps* caps = lirra::gst::templateCaps();
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    // The pad template keeps its own reference.
    gst_caps_unref(caps);
    element->change_state = changeState;

    base->start = start;
    base->stop = stop;
    base->get_caps = getCaps;
    base->fixate = fixate;
    base->set_caps = setCaps;
    base->decide_allocation = decideAllocation;
    base->query = query;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
    push->create = create;

    // Lets GStreamer's documentation tools list the enum type with the plugin.
    gst_type_mark_as_plugin_api(lirra::gst::orientationType(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_lirra_src_init(GstLirraSrc* src) {
    // Created in instance init because GObject sets properties given at construction right after
    // it, and setProperty() needs the session.
    src->session = new SrcSession(GST_BASE_SRC(src));
    // As a live source the element does not preroll, and the base class calls create() only while
    // playing.
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    // Segments are in time, to match buffer stamps in nanoseconds of running time.
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}
