#include "LirraSrc.hpp"

#include "CameraCaps.hpp"
#include "LirraDebug.hpp"
#include "SrcInterfaces.hpp"
#include "SrcProperties.hpp"
#include "SrcSession.hpp"

#include <gst/video/gstvideometa.h>
#include <gst/video/gstvideopool.h>

#include <cstring>
#include <stdexcept>
#include <string>

GST_DEBUG_CATEGORY(gst_lirra_src_debug);

struct _GstLirraSrc {
    GstPushSrc parent;
    lirra::gst::SrcSession* session;  // created with the object, destroyed in finalize
    lirra::gst::LossCount* losses;    // the streaming thread's, reset at each start
};

namespace {
void colorBalanceInit(gpointer iface, gpointer /*data*/) {
    lirra::gst::initColorBalance(static_cast<GstColorBalanceInterface*>(iface));
}
void videoDirectionInit(gpointer /*iface*/, gpointer /*data*/) {
    // The interface is its property alone (overridden in class_init).
}
}  // namespace

G_DEFINE_TYPE_WITH_CODE(GstLirraSrc, gst_lirra_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_COLOR_BALANCE, colorBalanceInit)
                            G_IMPLEMENT_INTERFACE(GST_TYPE_VIDEO_DIRECTION, videoDirectionInit))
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

// A warning on the bus; one made before the element has a bus (gst-launch
// sets properties while it builds the pipeline) is posted at the start.
void warn(GObject* object, const std::string& text) {
    GstBus* bus = gst_element_get_bus(GST_ELEMENT(object));
    if (bus == nullptr) {
        GST_WARNING_OBJECT(object, "%s", text.c_str());
        sessionOf(object).warnAtStart(text);
        return;
    }
    gst_object_unref(bus);
    GST_ELEMENT_WARNING(object, RESOURCE, SETTINGS, ("%s", text.c_str()), (nullptr));
}

// A setting fixed at start that was asked to change while the source runs:
// the value in use stays, and the refusal is said.
void refuseWhileRunning(GObject* object, GParamSpec* param) {
    GValue now = G_VALUE_INIT;
    g_value_init(&now, param->value_type);
    g_object_get_property(object, param->name, &now);
    gchar* text = g_strdup_value_contents(&now);
    warn(object, std::string(param->name) + " cannot change while the source runs; it stays " + text +
                     " until the source is stopped (READY or NULL)");
    g_free(text);
    g_value_unset(&now);
}

void setOrientationOf(GObject* object, int orientation, GParamSpec* param) {
    SrcSession& s = sessionOf(object);
    const int before = s.orientation();
    if (!s.setOrientation(orientation)) {
        refuseWhileRunning(object, param);
        return;
    }
    // Both views of the one setting tell their watchers.
    if (before != orientation)
        g_object_notify(object, std::strcmp(param->name, "orientation") == 0 ? "video-direction" : "orientation");
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    SrcSession& s = sessionOf(object);
    if (const auto* control = lirra::gst::controlOfProperty(id)) {
        s.setControl(*control, lirra::gst::controlFromValue(*control, value));
        return;
    }
    auto region = [&](RegionKind kind) {
        try {
            s.setRegion(kind, stringOf(value));
        } catch (const std::invalid_argument& e) {
            // A property cannot fail: the value is refused and said so.
            warn(object, std::string(param->name) + ": " + e.what());
        }
    };
    switch (id) {
    case lirra::gst::kPropCamera:
        if (!s.setCamera(stringOf(value))) refuseWhileRunning(object, param);
        break;
    case lirra::gst::kPropOrientation: setOrientationOf(object, g_value_get_enum(value), param); break;
    case lirra::gst::kPropVideoDirection: {
        const int direction = g_value_get_enum(value);
        const auto orientation = lirra::gst::orientationOfDirection(direction);
        if (!orientation) {
            GEnumClass* directions = G_PARAM_SPEC_ENUM(param)->enum_class;
            const GEnumValue* asked = g_enum_get_value(directions, direction);
            const GEnumValue* kept = g_enum_get_value(directions, lirra::gst::directionOfOrientation(s.orientation()));
            warn(object, std::string("video-direction ") + (asked != nullptr ? asked->value_nick : "?") +
                             " is not one the camera gives (identity, 180, horiz, vert); it stays " +
                             (kept != nullptr ? kept->value_nick : "?"));
            break;
        }
        setOrientationOf(object, *orientation, param);
        break;
    }
    case lirra::gst::kPropTuningFile:
        if (!s.setTuningFile(stringOf(value))) refuseWhileRunning(object, param);
        break;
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
    case lirra::gst::kPropVideoDirection:
        g_value_set_enum(value, lirra::gst::directionOfOrientation(s.orientation()));
        break;
    case lirra::gst::kPropTuningFile: g_value_set_string(value, s.tuningFile().c_str()); break;
    case lirra::gst::kPropFocusRegion: g_value_set_string(value, s.region(RegionKind::Focus).c_str()); break;
    case lirra::gst::kPropAfRegion: g_value_set_string(value, s.region(RegionKind::Autofocus).c_str()); break;
    case lirra::gst::kPropExposureRegion: g_value_set_string(value, s.region(RegionKind::Exposure).c_str()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
    }
}

void finalize(GObject* object) {
    delete GST_LIRRA_SRC(object)->session;
    delete GST_LIRRA_SRC(object)->losses;
    G_OBJECT_CLASS(gst_lirra_src_parent_class)->finalize(object);
}

// Runs when an application emits the "trigger-autofocus" action signal.
void triggerAutofocus(GstLirraSrc* src) {
    src->session->triggerAutofocus();
}

// The state-change thread (READY to PAUSED). Returns at once: the format is
// negotiated on the streaming thread, which starts the boot there
// (setCaps), and the first buffer waits for it, as a slow device's start
// belongs in a live source. Only what needs no camera is checked here: a
// downstream that accepts nothing the camera gives fails the start.
gboolean start(GstBaseSrc* base) {
    CapsPtr offered(lirra::gst::offeredCaps());
    CapsPtr acceptable(gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), offered.get()));
    if (!lirra::gst::chooseOpening(acceptable.get())) {
        CapsPtr asked(gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), nullptr));
        GST_ELEMENT_ERROR(base, CORE, NEGOTIATION, ("%s", lirra::gst::refusalText(asked.get()).c_str()), (nullptr));
        return FALSE;
    }
    *GST_LIRRA_SRC(base)->losses = lirra::gst::LossCount();
    sessionOf(base).begin();
    return TRUE;
}

// The state-change thread (PAUSED to READY), after the streaming thread has
// stopped: waits for a boot under way (the library's open cannot be cut
// short), then the library's teardown. A stop during the boot posts no
// error.
gboolean stop(GstBaseSrc* base) {
    sessionOf(base).end();
    return TRUE;
}

// Every format on offer, the one in use (or being opened) first, so that a
// downstream that can change format may, and one that need not keeps it.
GstCaps* getCaps(GstBaseSrc* base, GstCaps* filter) {
    GstCaps* caps = lirra::gst::offeredCaps();
    if (const auto current = sessionOf(base).current()) caps = gst_caps_merge(lirra::gst::capsFor(*current), caps);
    if (filter != nullptr) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

// The format in use when downstream still takes it; otherwise the start's
// choice for what downstream accepts.
GstCaps* fixate(GstBaseSrc* base, GstCaps* caps) {
    if (const auto current = sessionOf(base).current()) {
        GstCaps* kept = lirra::gst::capsFor(*current);
        if (gst_caps_can_intersect(kept, caps)) {
            gst_caps_unref(caps);
            return kept;
        }
        gst_caps_unref(kept);
    }
    if (const auto choice = lirra::gst::chooseOpening(caps)) {
        gst_caps_unref(caps);
        return lirra::gst::capsFor(*choice);
    }
    return GST_BASE_SRC_CLASS(gst_lirra_src_parent_class)->fixate(base, caps);
}

// The streaming thread. A downstream that takes none of the camera's formats
// (at the start or after a change while playing) hears which it offers,
// before basesrc's own "not-negotiated".
gboolean negotiate(GstBaseSrc* base) {
    if (GST_BASE_SRC_CLASS(gst_lirra_src_parent_class)->negotiate(base)) return TRUE;
    CapsPtr asked(gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), nullptr));
    GST_ELEMENT_ERROR(base, CORE, NEGOTIATION, ("%s", lirra::gst::refusalText(asked.get()).c_str()), (nullptr));
    return FALSE;
}

// The streaming thread: the negotiated format. The first one boots the
// camera in it; a new one while open closes the session and opens the
// camera again in the new format, as a capture device restarts its
// capture (seconds, unless the library keeps the camera warm).
gboolean setCaps(GstBaseSrc* base, GstCaps* caps) {
    SrcSession& s = sessionOf(base);
    const auto choice = lirra::gst::choiceFromCaps(caps);
    GstVideoInfo info;
    if (!choice || !gst_video_info_from_caps(&info, caps)) {
        gchar* text = gst_caps_to_string(caps);
        GST_ELEMENT_ERROR(base, CORE, NEGOTIATION,
                          ("the camera cannot stream %s: sizes offered: %s; frame rates %d..%d fps, whole numbers",
                           text, lirra::gst::offeredSizesText().c_str(), lirra::gst::kMinFps, lirra::gst::kMaxFps),
                          (nullptr));
        g_free(text);
        return FALSE;
    }
    if (const auto current = s.current(); current && !(*current == *choice))
        GST_ELEMENT_INFO(base, RESOURCE, SETTINGS,
                         ("the camera streams %dx%d at %d fps and opens again at %dx%d at %d fps", current->width,
                          current->height, current->fps, choice->width, choice->height, choice->fps),
                         (nullptr));
    s.setFormat(info, *choice);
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

// Frames the camera, the library or the source let go before this buffer:
// a QoS message (live, the buffers delivered and lost so far) and a
// warning, as capture sources report lost frames.
void reportLoss(GstLirraSrc* src, GstBuffer* buffer) {
    lirra::gst::LossCount& losses = *src->losses;
    const std::uint64_t missing = losses.next(GST_BUFFER_OFFSET(buffer));
    if (missing == 0) return;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    GST_WARNING_OBJECT(src, "lost frames detected: count = %" G_GUINT64_FORMAT " - ts: %" GST_TIME_FORMAT, missing,
                       GST_TIME_ARGS(pts));
    GstMessage* qos = gst_message_new_qos(GST_OBJECT(src), TRUE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, pts,
                                          GST_CLOCK_TIME_IS_VALID(duration) ? missing * duration : GST_CLOCK_TIME_NONE);
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, losses.delivered(), losses.lost());
    gst_element_post_message(GST_ELEMENT(src), qos);
}

// The streaming thread: the next buffer the frame thread filled; the first
// one waits for the boot.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    SrcSession& s = sessionOf(push);
    std::string why;
    switch (s.queue().pop(out, &why)) {
    case lirra::gst::FrameQueue::Result::Buffer:
        reportLoss(GST_LIRRA_SRC(push), *out);
        s.afterBuffer();
        return GST_FLOW_OK;
    case lirra::gst::FrameQueue::Result::Flushing: return GST_FLOW_FLUSHING;
    case lirra::gst::FrameQueue::Result::Lost:
        GST_ELEMENT_ERROR(push, RESOURCE, READ, ("%s", why.c_str()), (nullptr));
        break;
    case lirra::gst::FrameQueue::Result::Failed: {
        const std::string id = s.camera();
        GST_ELEMENT_ERROR(push, RESOURCE, OPEN_READ, ("%s", why.c_str()),
                          ("camera %s", id.empty() ? "(the first openable)" : id.c_str()));
        break;
    }
    }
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
    gst_caps_unref(caps);
    element->change_state = changeState;

    base->start = start;
    base->stop = stop;
    base->get_caps = getCaps;
    base->fixate = fixate;
    base->negotiate = negotiate;
    base->set_caps = setCaps;
    base->decide_allocation = decideAllocation;
    base->query = query;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
    push->create = create;

    gst_type_mark_as_plugin_api(lirra::gst::orientationType(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_lirra_src_init(GstLirraSrc* src) {
    src->session = new SrcSession(GST_BASE_SRC(src));
    src->losses = new lirra::gst::LossCount;
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}
