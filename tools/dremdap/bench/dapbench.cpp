// dapbench: how long an editor waits on dremdap, beside how long the same
// exchange takes when its answers come from a cache.  The figures: from a
// continue to the stopped event of the next hit of a breakpoint, and a
// variables request for all 100,000 elements of an array.  The floor is a
// peer in this process that answers the same requests with the answers
// dremdap gave, kept, over the same kind of pipes and the same framing:
// what is left above it is the debugger's own work.  Printed, never checked.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// DAP's framing on a pair of descriptors, read through a buffer.
class Wire {
public:
    Wire(int in, int out) : in_(in), out_(out) {}
    void send(const Json& m) {
        std::string body = m.dump();
        std::string all = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t done = 0; done < all.size();) {
            ssize_t n = ::write(out_, all.data() + done, all.size() - done);
            if (n <= 0) throw std::runtime_error("the peer is gone");
            done += static_cast<std::size_t>(n);
        }
    }
    Json receive() {
        std::size_t length = 0;
        for (;;) {
            std::string header = line();
            if (header.empty()) break;
            if (header.rfind("Content-Length:", 0) == 0) length = std::stoul(header.substr(15));
        }
        while (buffer_.size() < length) fill();
        Json m = Json::parse(buffer_.substr(0, length));
        buffer_.erase(0, length);
        return m;
    }

private:
    void fill() {
        char chunk[65536];
        ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("the peer closed its end");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line() {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) fill();
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return l;
    }
    int in_, out_;
    std::string buffer_;
};

// A client over a wire: requests by command, answers and events in the order they come.
class Client {
public:
    explicit Client(Wire& wire) : wire_(wire) {}
    // Sends the request and reads until its answer; the events met on the way are kept.
    Json request(const std::string& command, Json arguments = Json::object()) {
        int seq = seq_++;
        wire_.send({{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}});
        for (;;) {
            Json m = wire_.receive();
            if (m.value("type", "") == "response" && m.value("request_seq", -1) == seq) {
                if (!m.value("success", false))
                    throw std::runtime_error(command + ": " + m.value("message", std::string("failed")));
                return m;
            }
            if (m.value("type", "") == "event") events_.push_back(std::move(m));
        }
    }
    // The next event of that name, from those kept or those to come.
    Json event(const std::string& name) {
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"] == name) {
                    Json e = std::move(*it);
                    events_.erase(it);
                    return e;
                }
            }
            Json m = wire_.receive();
            if (m.value("type", "") == "event") events_.push_back(std::move(m));
        }
    }
    void forgetEvents() { events_.clear(); }

private:
    Wire& wire_;
    int seq_ = 1;
    std::vector<Json> events_;
};

// The cache: each command's answer and the events that followed it, as dremdap sent them.
struct Kept {
    Json response;
    std::vector<Json> events;
};

// Answers requests from what is kept, until the client closes its end.
void serveFromCache(int in, int out, const std::map<std::string, Kept>& cache) {
    Wire wire(in, out);
    int seq = 1;
    try {
        for (;;) {
            Json r = wire.receive();
            const Kept& k = cache.at(r.at("command").get<std::string>());
            Json answer = k.response;
            answer["seq"] = seq++;
            answer["request_seq"] = r["seq"];
            wire.send(answer);
            for (Json e : k.events) {
                e["seq"] = seq++;
                wire.send(e);
            }
        }
    } catch (const std::exception&) {
        // The client is done.
    }
}

struct Figures {
    std::vector<double> stops;      // microseconds from continue to stopped
    std::vector<double> variables;  // microseconds of one variables request
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The exchanges measured, the same against dremdap and against the floor.
Figures measure(Client& c, int stopRounds, int listRounds, int threadId, int arrayRef, Kept* stopKept, Kept* listKept) {
    Figures f;
    for (int i = 0; i < listRounds; ++i) {
        auto t0 = Clock::now();
        Json r = c.request("variables", {{"variablesReference", arrayRef}, {"start", 0}, {"count", 100000}});
        f.variables.push_back(micros(Clock::now() - t0));
        if (r["body"]["variables"].size() != 100000) throw std::runtime_error("variables: not 100,000 elements");
        if (listKept) listKept->response = r;
    }
    for (int i = 0; i < stopRounds; ++i) {
        c.forgetEvents();
        auto t0 = Clock::now();
        Json r = c.request("continue", {{"threadId", threadId}});
        Json stopped = c.event("stopped");
        f.stops.push_back(micros(Clock::now() - t0));
        if (stopKept && i + 1 == stopRounds) {
            stopKept->response = r;
            stopKept->events = {{{"type", "event"}, {"event", "continued"},
                                 {"body", {{"threadId", threadId}, {"allThreadsContinued", true}}}},
                                stopped};
        }
    }
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

int markerLine(const std::string& file, const std::string& marker) {
    std::ifstream in(file);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.find("// @" + marker) != std::string::npos) return n;
    throw std::runtime_error("no @" + marker + " in " + file);
}

}  // namespace

int main(int argc, char** argv) {
    int stopRounds = 300, listRounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (a == "--stops" && v > 0)
            stopRounds = v;
        else if (a == "--lists" && v > 0)
            listRounds = v;
        else {
            std::cerr << "usage: dapbench [--stops N] [--lists N]\n";
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    int toServer[2], fromServer[2];
    if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toServer[0], 0);
        ::dup2(fromServer[1], 1);
        ::close(toServer[1]);
        ::close(fromServer[0]);
        ::execl(DAPBENCH_DREMDAP, DAPBENCH_DREMDAP, "--stdio", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(toServer[0]);
    ::close(fromServer[1]);
    std::map<std::string, Kept> cache;
    Figures real, floor;
    try {
        Wire wire(fromServer[0], toServer[1]);
        Client c(wire);
        c.request("initialize", {{"adapterID", "java"}});
        c.request("launch", {{"mainClass", "Stops"},
                             {"classPaths", Json::array({DAPBENCH_CLASSES})},
                             {"args", Json::array({std::to_string(stopRounds + 10)})}});
        c.event("initialized");
        c.request("setBreakpoints", {{"source", {{"path", DAPBENCH_SOURCE}}},
                                     {"breakpoints", Json::array({{{"line", markerLine(DAPBENCH_SOURCE, "round")}}})}});
        c.request("configurationDone");
        int threadId = c.event("stopped")["body"]["threadId"];
        int frame = c.request("stackTrace", {{"threadId", threadId}})["body"]["stackFrames"][0]["id"];
        int locals = c.request("scopes", {{"frameId", frame}})["body"]["scopes"][0]["variablesReference"];
        int arrayRef = 0;
        Json listed = c.request("variables", {{"variablesReference", locals}});
        for (const Json& v : listed["body"]["variables"])
            if (v["name"] == "squares") arrayRef = v["variablesReference"];
        if (arrayRef == 0) throw std::runtime_error("no squares among the locals");
        real = measure(c, stopRounds, listRounds, threadId, arrayRef, &cache["continue"], &cache["variables"]);
        c.request("terminate");
        c.request("disconnect");
    } catch (const std::exception& e) {
        std::cerr << "dapbench: " << e.what() << "\n";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    ::close(toServer[1]);
    ::close(fromServer[0]);
    ::waitpid(pid, nullptr, 0);

    int toFloor[2], fromFloor[2];
    if (::pipe(toFloor) != 0 || ::pipe(fromFloor) != 0) return 1;
    std::thread peer(serveFromCache, toFloor[0], fromFloor[1], std::cref(cache));
    {
        Wire wire(fromFloor[0], toFloor[1]);
        Client c(wire);
        int threadId = cache["continue"].events.back()["body"]["threadId"];
        floor = measure(c, stopRounds, listRounds, threadId, 0, nullptr, nullptr);
    }
    ::close(toFloor[1]);
    peer.join();
    ::close(toFloor[0]);
    ::close(fromFloor[0]);
    ::close(fromFloor[1]);

    auto row = [](const char* what, const std::vector<double>& r, const std::vector<double>& f) {
        std::printf("%-44s median %10.1f us  p99 %10.1f us | floor median %10.1f us  p99 %10.1f us | ratio %.2f\n",
                    what, median(r), p99(r), median(f), p99(f), median(f) > 0 ? median(r) / median(f) : 0.0);
    };
    std::printf("dapbench: %d stops, %d listings; floor: the same answers from a cache over the same pipes\n",
                stopRounds, listRounds);
    row("continue to stopped at the next hit", real.stops, floor.stops);
    row("variables of a 100,000-element long[]", real.variables, floor.variables);
    return 0;
}
