#include "ViewServer.hpp"

#include "EventLog.hpp"
#include "ControlPanel.hpp"
#include "FrameHub.hpp"
#include "ImageFiles.hpp"
#include "PictureRegions.hpp"
#include "ViewPage.hpp"

#include <httplib.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifdef LIRRA_TOOL_SIMULATED
#include "lirra/sim/Simulator.hpp"
#endif

namespace lirra::tool::view {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(500);
constexpr const char* kBoundary = "lirraframe";

bool sameText(const std::string& a, const std::string& b) {
    // Constant time in the content: the token is a secret.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool isIpLiteral(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.back() == ']';
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

void answer(httplib::Response& res, const nlohmann::json& body) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

std::string pngBytes(const Nv12Frame& frame) {
    // libpng writes files; a private temporary file keeps ImageFiles as it is.
    char path[] = "/tmp/lirra-view-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for the snapshot");
    close(fd);
    struct Remove {
        const char* p;
        ~Remove() { std::remove(p); }
    } remove{path};
    writePng(path, frame.width, frame.height, nv12ToRgb(frame));
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string newToken() {
    std::random_device source;  // the system's random source
    std::string token;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += digits[source() & 15u];
    return token;
}

ViewServer::ViewServer(ViewSession& session, FrameHub& frames, EventLog& events, std::string token)
    : session_(session), frames_(frames), events_(events), token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {
    // Every open picture and event stream keeps a thread: room for a few
    // viewers plus their requests.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->set_write_timeout(5, 0);
    server_->set_keep_alive_max_count(100);
    routes();
}

ViewServer::~ViewServer() {
    stop();
}

bool ViewServer::bind(const std::string& address, int port, std::string& why) {
    address_ = address;
    if (port == 0) {
        port_ = server_->bind_to_any_port(address);
        if (port_ > 0) return true;
    } else if (server_->bind_to_port(address, port)) {
        port_ = port;
        return true;
    }
    why = "cannot listen on " + address + ":" + std::to_string(port) + " (address in use or not available)";
    return false;
}

void ViewServer::start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void ViewServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ViewServer::routes() {
    using httplib::Request;
    using httplib::Response;
    auto& srv = *server_;

    // Host and Origin, before any route.
    srv.set_pre_routing_handler([this](const Request& req, Response& res) {
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(port_);
        bool hostOk = false;
        if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0) {
            const std::string name = host.substr(0, host.size() - port.size());
            const bool wildcard = address_ == "0.0.0.0" || address_ == "::";
            hostOk = name == address_ || name == "[" + address_ + "]" ||
                     (address_ == "127.0.0.1" && name == "localhost") || (wildcard && isIpLiteral(name));
        }
        if (!hostOk) {
            refuse(res, 403, "refused: Host '" + host + "' is not this viewer's address");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
            refuse(res, 403, "refused: requests from another site are not accepted");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto authorised = [this](const Request& req, Response& res) {
        const std::string given =
            req.has_header("X-Lirra-Token") ? req.get_header_value("X-Lirra-Token") : req.get_param_value("token");
        if (sameText(given, token_)) return true;
        refuse(res, 403, "refused: this request needs the token of the address lirra view printed");
        return false;
    };

    srv.Get("/", [](const Request&, Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(kPageIndexHtml, "text/html; charset=utf-8");
    });
    srv.Get("/app.js", [](const Request&, Response& res) {
        res.set_content(kPageAppJs, "application/javascript; charset=utf-8");
    });
    srv.Get("/style.css", [](const Request&, Response& res) {
        res.set_content(kPageStyleCss, "text/css; charset=utf-8");
    });

    srv.Get("/api/state", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        std::lock_guard<std::mutex> lock(session_.mutex);
        answer(res, {{"panel", panelDescription()},
                     {"values", panelValues(session_.controls)},
                     {"orientation", session_.orientation},
                     {"camera", session_.cameraId},
                     {"open", session_.handle != nullptr}});
    });

    srv.Post("/api/controls", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        std::lock_guard<std::mutex> lock(session_.mutex);
        try {
            applyPanelValues(session_.controls, body);
        } catch (const std::exception& e) {
            refuse(res, 400, e.what());
            return;
        }
        if (session_.handle != nullptr) lirra_set_controls(session_.handle, &session_.controls);
        answer(res, {{"values", panelValues(session_.controls)}});
    });

    srv.Post("/api/region", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        Region picture{};
        std::string kind;
        try {
            kind = body.at("kind").get<std::string>();
            picture = Region{body.at("x").get<double>(), body.at("y").get<double>(), body.at("w").get<double>(),
                             body.at("h").get<double>()};
        } catch (const std::exception&) {
            refuse(res, 400, "expected {kind: \"focus\" or \"exposure\", x, y, w, h} as fractions of the picture");
            return;
        }
        if (kind != "focus" && kind != "exposure") {
            refuse(res, 400, "unknown region kind '" + kind + "'");
            return;
        }
        std::lock_guard<std::mutex> lock(session_.mutex);
        if (session_.handle == nullptr) {
            refuse(res, 409, "the camera is not open");
            return;
        }
        const Region sensor = pictureToSensorRegion(session_.orientation, picture);
        const auto x = static_cast<float>(sensor.x), y = static_cast<float>(sensor.y),
                   w = static_cast<float>(sensor.w), h = static_cast<float>(sensor.h);
        if (kind == "focus") {
            lirra_set_focus_region(session_.handle, x, y, w, h);
            // The camera now focuses automatically on the region: the stored
            // record says so too, so the panel shows what the camera does.
            session_.controls.af_mode = 1;
            session_.controls.manual_focus = false;
        } else {
            lirra_set_exposure_region(session_.handle, x, y, w, h);
        }
        answer(res, {{"sensor", {{"x", sensor.x}, {"y", sensor.y}, {"w", sensor.w}, {"h", sensor.h}}},
                     {"values", panelValues(session_.controls)}});
    });

    srv.Post("/api/autofocus", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        std::lock_guard<std::mutex> lock(session_.mutex);
        if (session_.handle == nullptr) {
            refuse(res, 409, "the camera is not open");
            return;
        }
        lirra_trigger_autofocus(session_.handle);
        answer(res, {{"ok", true}});
    });

    srv.Post("/api/stop", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        session_.stopRequested.store(true);
        answer(res, {{"ok", true}});
    });

    srv.Get("/api/stats", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        const EncoderStats s = frames_.stats();
        answer(res, {{"framesSeen", s.framesSeen},
                     {"framesEncoded", s.framesEncoded},
                     {"encodeCpuSeconds", s.encodeCpuSeconds},
                     {"viewers", s.viewers}});
    });

#ifdef LIRRA_TOOL_SIMULATED
    // The simulated camera's control journal, for tests of the page.
    srv.Get("/api/sim/journal", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        std::string id;
        {
            std::lock_guard<std::mutex> lock(session_.mutex);
            id = session_.cameraId;
        }
        nlohmann::json out = nlohmann::json::array();
        for (const auto& message : lirra::sim::controlJournal(id)) {
            nlohmann::json m = nlohmann::json::array();
            for (const auto& c : message) m.push_back({{"command", c.command}, {"args", c.args}});
            out.push_back(m);
        }
        answer(res, out);
    });
#endif

    srv.Get("/snapshot.png", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        Nv12Frame frame;
        if (!frames_.snapshot(frame, std::chrono::seconds(3))) {
            refuse(res, 503, "no frame from the camera");
            return;
        }
        try {
            res.set_header("Content-Disposition", "attachment; filename=\"lirra-snapshot.png\"");
            res.set_header("Cache-Control", "no-store");
            res.set_content(pngBytes(frame), "image/png");
        } catch (const std::exception& e) {
            refuse(res, 500, e.what());
        }
    });

    srv.Get("/stream.mjpg", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        res.set_header("Cache-Control", "no-store");
        auto viewer = frames_.watch();
        auto last = std::make_shared<long long>(0);
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [this, viewer, last](std::size_t, httplib::DataSink& sink) {
                // This viewer's thread: waits for the newest JPEG, whatever
                // it missed meanwhile.
                for (;;) {
                    if (events_.closed() || !sink.is_writable()) return false;
                    auto jpeg = frames_.next(*last, kWaitSlice);
                    if (!jpeg) continue;
                    *last = jpeg->sequence;
                    std::string head = std::string("--") + kBoundary +
                                       "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                       std::to_string(jpeg->bytes.size()) + "\r\n\r\n";
                    return sink.write(head.data(), head.size()) &&
                           sink.write(jpeg->bytes.data(), jpeg->bytes.size()) && sink.write("\r\n", 2);
                }
            });
    });

    srv.Get("/events", [this, authorised](const Request& req, Response& res) {
        if (!authorised(req, res)) return;
        res.set_header("Cache-Control", "no-store");
        auto last = std::make_shared<long long>(0);
        res.set_chunked_content_provider("text/event-stream", [this, last](std::size_t, httplib::DataSink& sink) {
            if (events_.closed() || !sink.is_writable()) return false;
            const auto batch = events_.waitSince(*last, kWaitSlice);
            std::string out;
            for (const Event& e : batch) {
                out += "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
                *last = e.id;
            }
            if (out.empty()) out = ": idle\n\n";  // finds closed connections
            return sink.write(out.data(), out.size());
        });
    });
}

}  // namespace lirra::tool::view
