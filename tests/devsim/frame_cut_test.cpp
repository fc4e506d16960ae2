// Which pictures become frames: the camera driven as the display driver
// drives it (every byte its own two-byte write, rectangles flushed page by
// page), on a clock the test moves by one 400 kHz transfer per write.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "camera.h"

namespace devsim {
namespace {

using Ram = std::array<uint8_t, 1024>;

constexpr double kTransfer = 29 / 400e3;  // a two-byte write at 400 kHz
constexpr double kVisible = 0.012;
constexpr double kQuiet = 0.150;

Profile default_profile() {
    std::string error;
    auto p = parse_profile("{}", &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : Profile{};
}

// When the bytes of one draw that changed the panel landed.
struct DrawTimes {
    double first = -1;
    double last = -1;
};

class PanelRun {
public:
    PanelRun() : cam_(default_profile(), [this] { return now_; }) {
        cam_.set_frame_times(kVisible, kQuiet);
    }

    Camera& camera() { return cam_; }
    double now() const { return now_; }

    // One transfer as the driver sends it; notes when it changed the RAM.
    void send(uint8_t control, uint8_t byte, DrawTimes* times = nullptr) {
        const Ram before = cam_.display().ram();
        const uint8_t w[2] = {control, byte};
        ASSERT_EQ(cam_.write(2, 0x3C, w, 2), 2);
        if (times && cam_.display().ram() != before) {
            if (times->first < 0) times->first = now_;
            times->last = now_;
        }
        now_ += kTransfer;
    }
    void command(uint8_t b) { send(0x00, b); }

    // The driver's bring-up without the reset pulse: configuration, a
    // cleared RAM, display on.
    void bring_up() {
        for (uint8_t b :
             {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0xA1, 0xC8, 0xDA, 0x12,
              0x81, 0xCF, 0xD9, 0x1F, 0xDB, 0x30, 0xA4, 0xA6, 0x20, 0x02, 0xB0, 0x00, 0x10, 0x2E})
            command(static_cast<uint8_t>(b));
        draw(Ram{});
        command(0xAF);
    }

    // A rectangle of `ram`, as the driver flushes one: per page, the page
    // and column address, then the page's bytes.
    DrawTimes draw_rect(const Ram& ram, int page, int pages, int column, int width) {
        DrawTimes t;
        for (int p = page; p < page + pages; ++p) {
            command(static_cast<uint8_t>(0xB0 + p));
            command(static_cast<uint8_t>(column & 0x0F));
            command(static_cast<uint8_t>(0x10 | (column >> 4)));
            for (int x = column; x < column + width; ++x)
                send(0x40, ram[static_cast<size_t>(p * 128 + x)], &t);
        }
        return t;
    }
    DrawTimes draw(const Ram& ram) { return draw_rect(ram, 0, 8, 0, 128); }

    // Time passes with nothing on the bus; the frame thread looks every 10 ms.
    void wait(double seconds) {
        const double until = now_ + seconds;
        while (now_ < until) {
            now_ += 0.010;
            cam_.poll_frames();
        }
    }

    // Every frame made so far, oldest first.
    const std::vector<PanelFrame>& frames() {
        for (auto& f : cam_.take_frames()) frames_.push_back(std::move(f));
        return frames_;
    }

private:
    double now_ = 1.0;
    Camera cam_;
    std::vector<PanelFrame> frames_;
};

// Pictures that differ from page `from` down: a redraw of one over another
// changes nothing above that page.
Ram picture(uint8_t top, uint8_t below, int from) {
    Ram r{};
    for (int p = 0; p < 8; ++p)
        for (int x = 0; x < 128; ++x)
            r[static_cast<size_t>(p * 128 + x)] = p < from ? top : static_cast<uint8_t>(below + p);
    return r;
}

PanelPicture shown(const Ram& ram) {
    Ssd1306Model m;
    for (uint8_t b : {0x8D, 0x14, 0xA1, 0xC8, 0x81, 0xCF, 0xAF}) {
        const uint8_t w[2] = {0x00, b};
        (void)m.write(w, 2);
    }
    for (size_t i = 0; i < ram.size(); ++i) {
        const uint8_t addr[6] = {0x80, static_cast<uint8_t>(0xB0 + i / 128),
                                 0x80, static_cast<uint8_t>(i % 128 & 0x0F),
                                 0x80, static_cast<uint8_t>(0x10 | (i % 128 >> 4))};
        (void)m.write(addr, 6);
        const uint8_t d[2] = {0x40, ram[i]};
        (void)m.write(d, 2);
    }
    return m.picture();
}

int find(const std::vector<PanelFrame>& frames, const PanelPicture& pic) {
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].picture == pic) return static_cast<int>(i);
    return -1;
}

TEST(FrameCut, PicturesDrawnBackToBackAreEachAFrameStampedWhenTheirLastChangeLanded) {
    PanelRun run;
    run.bring_up();
    run.wait(0.5);
    const size_t before = run.frames().size();
    // Progress steps: the next picture starts 2 ms after the last, and
    // differs from the one before only lower down (as a growing bar does).
    const Ram a = picture(0xFF, 0x01, 1), b = picture(0xFF, 0x11, 3), c = picture(0xFF, 0x21, 5);
    const DrawTimes ta = run.draw(a);
    run.wait(0.002);
    const DrawTimes tb = run.draw(b);
    run.wait(0.002);
    const DrawTimes tc = run.draw(c);
    run.wait(1.0);

    const auto& frames = run.frames();
    ASSERT_EQ(frames.size(), before + 3);
    const DrawTimes times[3] = {ta, tb, tc};
    const Ram* rams[3] = {&a, &b, &c};
    for (size_t i = 0; i < 3; ++i) {
        const PanelFrame& f = frames[before + i];
        EXPECT_TRUE(f.picture == shown(*rams[i])) << "frame " << i;
        EXPECT_DOUBLE_EQ(f.time, times[i].last) << "frame " << i;
        EXPECT_DOUBLE_EQ(f.first, times[i].first) << "frame " << i;
    }
}

TEST(FrameCut, AScreenBuiltOfRectanglesInQuickSuccessionIsOneFrame) {
    PanelRun run;
    run.bring_up();
    const Ram a = picture(0xFF, 0x01, 1);
    run.draw(a);
    run.wait(0.5);
    const size_t before = run.frames().size();
    // A failure screen: clear, a title, a code under it, then a pause.
    Ram screen{};
    for (int p = 2; p < 4; ++p)
        for (int x = 32; x < 96; ++x) screen[static_cast<size_t>(p * 128 + x)] = 0x3C;
    for (int p = 4; p < 6; ++p)
        for (int x = 55; x < 73; ++x) screen[static_cast<size_t>(p * 128 + x)] = 0x7E;
    const DrawTimes clear = run.draw(Ram{});
    run.draw_rect(screen, 2, 2, 32, 64);
    const DrawTimes code = run.draw_rect(screen, 4, 2, 55, 18);
    run.wait(2.0);

    const auto& frames = run.frames();
    ASSERT_EQ(frames.size(), before + 1) << "a picture on the way became a frame";
    EXPECT_TRUE(frames.back().picture == shown(screen));
    EXPECT_DOUBLE_EQ(frames.back().first, clear.first);
    EXPECT_DOUBLE_EQ(frames.back().time, code.last);
}

TEST(FrameCut, ARedrawOfTheSamePictureDoesNotEndItsMoment) {
    PanelRun run;
    run.bring_up();
    const Ram a = picture(0xFF, 0x01, 1);
    const Ram d = picture(0x0F, 0x01, 1);  // differs from a in its very first byte
    const DrawTimes ta = run.draw(a);
    run.wait(0.002);
    run.draw(a);  // 76 ms of writes that leave every byte as it was
    run.wait(0.002);
    run.draw(d);
    run.wait(1.0);

    const auto& frames = run.frames();
    const int at = find(frames, shown(a));
    ASSERT_GE(at, 0) << "the picture shown through its redraw was not a frame";
    EXPECT_DOUBLE_EQ(frames[static_cast<size_t>(at)].time, ta.last);
    EXPECT_EQ(find(frames, shown(d)), at + 1);
}

TEST(FrameCut, APictureReplacedWithinTheVisibleTimeIsNoFrame) {
    PanelRun run;
    run.bring_up();
    const Ram a = picture(0xFF, 0x01, 1);
    const Ram d = picture(0x0F, 0x01, 1);
    run.draw(a);
    run.wait(0.002);
    run.draw(d);  // a's first byte changes 2.2 ms after a was complete
    run.wait(1.0);

    const auto& frames = run.frames();
    EXPECT_EQ(find(frames, shown(a)), -1);
    EXPECT_GE(find(frames, shown(d)), 0);
}

TEST(FrameCut, AStallInsideARefreshShorterThanTheQuietTimeDoesNotCutIt) {
    PanelRun run;
    run.bring_up();
    run.wait(0.5);
    const size_t before = run.frames().size();
    const Ram a = picture(0xFF, 0x01, 1);
    run.draw_rect(a, 0, 4, 0, 128);
    run.wait(kQuiet - 0.02);  // the host is busy elsewhere
    run.draw_rect(a, 4, 4, 0, 128);
    run.wait(1.0);

    const auto& frames = run.frames();
    ASSERT_EQ(frames.size(), before + 1) << "a half-drawn picture became a frame";
    EXPECT_TRUE(frames.back().picture == shown(a));
}

TEST(FrameCut, AFrameRequestTakesThePictureAtOnce) {
    PanelRun run;
    run.bring_up();
    const Ram a = picture(0xFF, 0x01, 1);
    run.draw(a);
    std::string message;
    ASSERT_EQ(run.camera().control("frame", &message), 0) << message;
    const auto& frames = run.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().picture == shown(a));
    EXPECT_EQ(run.camera().control("frame", &message), 0);
    EXPECT_EQ(run.frames().size(), frames.size()) << "an unchanged picture was taken twice";
}

TEST(FrameCut, SwitchingOffAndTheResetLineDarkenThePanel) {
    PanelRun run;
    run.bring_up();
    const Ram a = picture(0xFF, 0x01, 1);
    run.draw(a);
    run.wait(0.5);
    run.command(0xAE);
    run.wait(0.5);
    run.command(0xAF);
    run.wait(0.5);
    ASSERT_EQ(run.camera().gpio_write("export", "259\n"), 0);
    ASSERT_EQ(run.camera().gpio_write("gpio259/direction", "out"), 0);  // drives it low
    run.wait(0.5);

    const auto& frames = run.frames();
    ASSERT_GE(frames.size(), 4u);
    const PanelFrame* last4 = &frames[frames.size() - 4];
    EXPECT_TRUE(last4[0].picture == shown(a));
    EXPECT_FALSE(last4[1].picture.on);
    EXPECT_EQ(last4[1].picture.lit_count(), 0);
    EXPECT_TRUE(last4[2].picture == shown(a));
    EXPECT_FALSE(last4[3].picture.on);
}

}  // namespace
}  // namespace devsim
