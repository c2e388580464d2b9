// The tile transport's frame build at 1920 × 1080 on a private Xvfb: one grab of the display, then
// the scale, hash and JPEG encoding of a whole picture and of a picture with one changed tile
// (median, p95, bytes). In the same run, for comparison on the same display: tjbench on a grab
// saved as PPM (libjpeg-turbo alone, quality 80, 4:2:0) and ffmpeg's x11grab with the mjpeg
// encoder (frames a second). Goals: whole ≤ 50 ms, one tile ≤ 15 ms.
//
//   bench/bench_remote_frames [iterations]     (needs Xvfb; tjbench and ffmpeg when installed)
#include "platform/Screen.h"
#include "remote/MacRemote.h"
#include "remote/MacRemoteInternal.h"
#include "remote/MacScreen.h"
#include "support/TileViewer.h"
#include "support/Xvfb.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr int kW = 1920, kH = 1080;

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    std::vector<double> times;
    std::vector<size_t> bytes;
    void print(const char* what) {
        if (times.empty()) return;
        std::sort(times.begin(), times.end());
        std::sort(bytes.begin(), bytes.end());
        auto at = [&](double q) { return times[std::min(times.size() - 1, size_t(q * double(times.size())))]; };
        std::printf("%-34s median %7.2f ms   p95 %7.2f ms   bytes median %zu   (%zu runs)\n", what, at(0.5), at(0.95),
                    bytes[bytes.size() / 2], times.size());
    }
};

// A desktop-like picture: window-sized panels of flat colour and gradients, text-like strokes.
void paint(Display* dpy) {
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    std::mt19937 rng(7);
    for (int y = 0; y < kH; y += 4) {
        XSetForeground(dpy, gc, 0x203040 + (y * 0x80 / kH) * 0x010101);
        XFillRectangle(dpy, root, gc, 0, y, kW, 4);
    }
    for (int i = 0; i < 12; ++i) {
        int x = int(rng() % (kW - 600)), y = int(rng() % (kH - 400));
        XSetForeground(dpy, gc, 0xf0f0f0 - (rng() % 0x202020));
        XFillRectangle(dpy, root, gc, x, y, 600, 400);
        XSetForeground(dpy, gc, 0x101010 + (rng() % 0x404040));
        for (int line = 0; line < 30; ++line)
            for (int word = 0; word < 8; ++word)
                XFillRectangle(dpy, root, gc, x + 12 + word * 70, y + 12 + line * 12, 20 + int(rng() % 40), 7);
    }
    XFreeGC(dpy, gc);
    XSync(dpy, False);
}

void writePpm(const platform::Image& img, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << img.width << " " << img.height << "\n255\n";
    std::vector<char> row(size_t(img.width) * 3);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* p = img.row(y);
        for (int x = 0; x < img.width; ++x) {
            row[size_t(x) * 3] = char(p[x * 4 + 2]);
            row[size_t(x) * 3 + 1] = char(p[x * 4 + 1]);
            row[size_t(x) * 3 + 2] = char(p[x * 4]);
        }
        out.write(row.data(), std::streamsize(row.size()));
    }
}

// The lines of a command's output that hold one of the words.
void runShowing(const std::string& cmd, const std::vector<std::string>& words) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        for (const auto& w : words)
            if (s.find(w) != std::string::npos) {
                std::printf("    %s", s.c_str());
                break;
            }
    }
    pclose(f);
}

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    auto xvfb = qvtest::XvfbServer::start(kW, kH);
    if (!xvfb) {
        std::fprintf(stderr, "bench_remote_frames: Xvfb could not be started\n");
        return 1;
    }
    Display* dpy = XOpenDisplay(xvfb->display().c_str());
    if (!dpy) return 1;
    paint(dpy);
    platform::setScreen(platform::makeX11Screen(xvfb->display()));
    auto& screen = platform::screen();
    const auto mainId = screen.mainDisplay();

    // The capture stream's own rate with no pacing: the time between two complete frames is
    // what one grab costs the stream thread.
    Figures grab;
    {
        std::mutex m;
        std::vector<std::chrono::steady_clock::time_point> at;
        platform::CaptureConfig config;
        config.minFrameInterval = 0.001;
        platform::CaptureCallbacks cb;
        cb.onFrame = [&](platform::ImagePtr frame, platform::FrameStatus status) {
            if (status != platform::FrameStatus::Complete || !frame) return;
            std::lock_guard g(m);
            at.push_back(std::chrono::steady_clock::now());
        };
        std::string error;
        auto stream = screen.startCapture(mainId, config, cb, &error);
        if (!stream) std::fprintf(stderr, "capture stream: %s\n", error.c_str());
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard g(m);
                if (int(at.size()) > runs) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (stream) stream->stop();
        std::lock_guard g(m);
        for (size_t i = 1; i < at.size(); ++i) {
            grab.times.push_back(ms(at[i] - at[i - 1]));
            grab.bytes.push_back(size_t(kW) * kH * 4);
        }
    }
    platform::ImagePtr last = screen.displayImage(mainId);

    auto macScreen = MacScreen::make();
    MacRemote::Parts parts;
    parts.screen = macScreen;
    auto remote = MacRemote::make(parts);
    macScreen->start(0);

    Figures full, one;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto b = remote->buildBundle(0, 80, 128, true);
        full.times.push_back(ms(std::chrono::steady_clock::now() - t0));
        full.bytes.push_back(b ? b->size() : 0);
    }
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    int wrongTiles = 0;
    for (int i = 0; i < runs; ++i) {
        // One change inside tile (3, 4); the capture stream (≤ 30 a second) shows it within 2 frames.
        XSetForeground(dpy, gc, 0x00ff00u ^ unsigned(i * 0x0a0b0c));
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 4 * 128 + 20, 3 * 128 + 20, 60, 30);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        auto t0 = std::chrono::steady_clock::now();
        auto b = remote->buildBundle(0, 80, 128, false);
        one.times.push_back(ms(std::chrono::steady_clock::now() - t0));
        one.bytes.push_back(b ? b->size() : 0);
        auto parsed = b ? qvtest::parseBundle(*b) : std::nullopt;
        if (!parsed || parsed->images.size() != 1) ++wrongTiles;
    }
    XFreeGC(dpy, gc);
    macScreen->stop();

    // Where the time of a frame goes: the copy into the bitmap, and hashing every tile.
    Figures draw, hash;
    for (int i = 0; last && i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto rgba = remote::drawScaled(*last, kW, kH);
        auto t1 = std::chrono::steady_clock::now();
        uint64_t h = 0;
        for (int y = 0; y < kH; y += 128)
            for (int x = 0; x < kW; x += 128)
                h ^= remote::tileHash(rgba.data(), kW, x, y, std::min(128, kW - x), std::min(128, kH - y));
        auto t2 = std::chrono::steady_clock::now();
        draw.times.push_back(ms(t1 - t0));
        draw.bytes.push_back(rgba.size());
        hash.times.push_back(ms(t2 - t1));
        hash.bytes.push_back(size_t(h & 1));
    }

    std::printf("frame build at %d×%d, tile 128, quality 80 (%d runs each)\n", kW, kH, runs);
    grab.print("grab (capture stream, unpaced)");
    full.print("whole picture: scale+hash+encode");
    one.print("one changed tile: scale+hash+encode");
    draw.print("  of which the copy into the bitmap");
    hash.print("  of which hashing every tile");
    if (wrongTiles) std::printf("    %d of the one-tile bundles did not hold exactly one tile\n", wrongTiles);
    std::sort(grab.times.begin(), grab.times.end());
    std::sort(full.times.begin(), full.times.end());
    std::sort(one.times.begin(), one.times.end());
    double g = grab.times[grab.times.size() / 2];
    std::printf("whole frame (grab + build) median %.2f ms (goal 50); one tile median %.2f ms (goal 15)\n",
                g + full.times[full.times.size() / 2], g + one.times[one.times.size() / 2]);

    auto dir = std::filesystem::temp_directory_path() / ("qv-bench-frames-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (last && have("tjbench")) {
        writePpm(*last, (dir / "grab.ppm").string());
        std::printf("tjbench on the same grab (quality 80, 4:2:0, BGRX):\n");
        runShowing("cd " + dir.string() + " && tjbench grab.ppm 80 -subsamp 420 -bgrx -benchtime 2 -warmup 1 2>&1",
                   {"Compress", "Comp. Perf", "Output Bit Rate", "Compression Ratio"});
    } else {
        std::printf("tjbench: not installed (libjpeg-turbo-progs)\n");
    }
    if (have("ffmpeg")) {
        std::printf("ffmpeg x11grab → mjpeg on the same display, 5 s (as fast as it can):\n");
        // A frame rate above what it can reach: the reported fps is what it manages.
        runShowing("ffmpeg -hide_banner -benchmark -f x11grab -framerate 240 -video_size " + std::to_string(kW) + "x" +
                       std::to_string(kH) + " -i " + xvfb->display() +
                       " -t 5 -c:v mjpeg -q:v 5 -f null - 2>&1 </dev/null | tr '\\r' '\\n' | grep -E 'frame=' | tail -n 1",
                   {"frame="});
    } else {
        std::printf("ffmpeg: not installed\n");
    }
    std::filesystem::remove_all(dir);
    remote.reset();
    XCloseDisplay(dpy);
    return 0;
}
