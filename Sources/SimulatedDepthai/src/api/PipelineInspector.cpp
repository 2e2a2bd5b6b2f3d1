// The device's reading of a pipeline's graph, and the control interface's
// describePipeline over it.
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "api/PipelineInspector.hpp"
#include "world/Bus.hpp"
#include "lirra/sim/Simulator.hpp"
#include "depthai/pipeline/Node.hpp"
#include "depthai/pipeline/Pipeline.hpp"
#include "depthai/pipeline/node/ColorCamera.hpp"
#include "depthai/pipeline/node/VideoEncoder.hpp"
#include "depthai/pipeline/node/XLinkIn.hpp"
#include "depthai/pipeline/node/XLinkOut.hpp"

namespace dai {

// Reduces a pipeline's graph to a plain description: the first colour camera with its output size,
// an encoder fed by its video, and the host streams in and out. The nodes are walked in three
// passes, since a stream can be classified only once the camera, and then the encoder, are known.
// Links are matched by node id and port name. describePipeline flattens the result into one
// settings record, keeping the first video stream and the first control stream.
PipelineInspector::Description PipelineInspector::describe(const Pipeline& pipeline) {
    const PipelineImpl& p = *pipeline.impl();
    Description d;
    const node::ColorCamera* cam = nullptr;
    for(const auto& n : p.nodes) {
        if(auto c = dynamic_cast<const node::ColorCamera*>(n.get())) {
            cam = c;
            CameraDesc cd;
            cd.props = c->properties;
            cd.ispWidth = c->getIspWidth();
            cd.ispHeight = c->getIspHeight();
            d.camera = cd;
            break;
        }
    }
    // Matches direct links only. A path through the encoder has to be tested one hop at a time.
    auto linked = [&](Node::Id outNode, const std::string& outName, Node::Id inNode, const std::string& inName) {
        for(const auto& l : p.links) {
            if(l.outNode == outNode && l.outName == outName && l.inNode == inNode && l.inName == inName) return true;
        }
        return false;
    };
    // The first encoder the camera's video feeds, if any.
    const node::VideoEncoder* encoder = nullptr;
    for(const auto& n : p.nodes) {
        auto e = dynamic_cast<const node::VideoEncoder*>(n.get());
        if(e && cam && linked(cam->id, "video", e->id, "in")) {
            encoder = e;
            break;
        }
    }
    // False when there is no encoder, so the tests below need no null check of their own.
    auto fromEncoder = [&](const node::XLinkOut& o, const char* output) { return encoder && linked(encoder->id, output, o.id, "in"); };
    for(const auto& n : p.nodes) {
        if(auto o = dynamic_cast<const node::XLinkOut*>(n.get())) {
            OutStream s;
            s.name = o->getStreamName();
            // Raw and encoded video both count. With the camera's video going to an encoder and
            // its bitstream to this node, the first test fails and the second makes the flag true.
            s.fromCameraVideo = cam && (linked(cam->id, "video", o->id, "in") || fromEncoder(*o, "bitstream") || fromEncoder(*o, "out"));
            // The encoder is recorded only when one of its outputs reaches the host; if it feeds
            // no XLinkOut, the camera's encoder stays empty.
            if(d.camera && encoder && (fromEncoder(*o, "bitstream") || fromEncoder(*o, "out"))) {
                EncoderDesc e;
                e.props = encoder->properties;
                e.outLinked = fromEncoder(*o, "out");
                d.camera->encoder = e;
            }
            s.inputBlocking = o->input.getBlocking();
            s.inputQueueSize = o->input.getQueueSize();
            d.outs.push_back(s);
        } else if(auto i = dynamic_cast<const node::XLinkIn*>(n.get())) {
            InStream s;
            s.name = i->getStreamName();
            s.maxDataSize = i->getMaxDataSize();
            s.toCameraControl = cam && linked(i->id, "out", cam->id, "inputControl");
            // Scans the nodes again instead of d.outs, which at this point lacks any XLinkOut that
            // comes later in the node list.
            for(const auto& m : p.nodes) {
                if(auto o = dynamic_cast<const node::XLinkOut*>(m.get())) {
                    if(linked(i->id, "out", o->id, "in")) s.loopsTo.push_back(o->getStreamName());
                }
            }
            d.ins.push_back(s);
        }
    }
    return d;
}

}  // namespace dai

namespace lirra::sim {

// Without a camera every field keeps its PipelineSettings default, because both stream flags need
// a camera too.
PipelineSettings describePipeline(const dai::Pipeline& pipeline) {
    const auto d = dai::PipelineInspector::describe(pipeline);
    PipelineSettings s;
    if(d.camera) {
        const auto& props = d.camera->props;
        s.hasCamera = true;
        s.boardSocket = static_cast<int>(props.boardSocket);
        s.resolution = static_cast<int>(props.resolution);
        s.interleaved = props.interleaved;
        s.fps = props.fps;
        s.ispNumerator = props.ispScale.horizNumerator;
        s.ispDenominator = props.ispScale.horizDenominator;
        s.orientation = static_cast<int>(props.imageOrientation);
        s.outputWidth = d.camera->ispWidth;
        s.outputHeight = d.camera->ispHeight;
        // For any other profile, or an encoder that feeds no host stream, mjpegQuality keeps its
        // default.
        if(d.camera->encoder && d.camera->encoder->props.profile == dai::VideoEncoderProperties::Profile::MJPEG) {
            s.mjpegQuality = d.camera->encoder->props.quality;
        }
    }
    // If a raw and an encoded stream both exist, the one whose XLinkOut comes earlier in the node
    // list is reported.
    for(const auto& out : d.outs) {
        if(!out.fromCameraVideo) continue;
        s.videoStream = out.name;
        s.videoInputBlocking = out.inputBlocking;
        s.videoInputQueueSize = out.inputQueueSize;
        break;
    }
    for(const auto& in : d.ins) {
        if(!in.toCameraControl) continue;
        s.controlStream = in.name;
        break;
    }
    return s;
}

}  // namespace lirra::sim
