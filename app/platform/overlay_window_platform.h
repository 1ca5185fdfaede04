#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Device-pixel geometry of the overlay bar; this header stays free of Qt so
// that the Windows implementation builds against Win32 alone.
struct OverlayPoint {
    int x = 0;
    int y = 0;
};

struct OverlayRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// What the computer-control overlay bar needs from the windowing system
// beyond what the toolkit offers: where the user is working, letting clicks
// through the bar outside its buttons, and the global stop hot key
// (Ctrl+Alt+Shift+Esc). Coordinates are device pixels.
class OverlayWindowPlatform {
public:
    virtual ~OverlayWindowPlatform() = default;

    // The centre of the active window on the virtual desktop; none when
    // there is none or it cannot be read.
    virtual std::optional<OverlayPoint> activeWindowCentre() = 0;
    // Clicks reach the window only inside these window-local rectangles and
    // fall through to what lies below everywhere else. False when the
    // system cannot do this.
    virtual bool setInputRegion(std::uintptr_t window, const std::vector<OverlayRect> &rectangles) = 0;
    // Grabs the hot key; `pressed` runs once per press (a key held down
    // repeats nothing). False when it cannot be had (another program holds
    // it, or the system offers no global keys).
    virtual bool grabStopHotKey(std::function<void()> pressed) = 0;
    virtual void releaseStopHotKey() = 0;
};

// The implementation for the system the program runs on; `nativeWindowing`
// false (a Wayland session, the offscreen platform) gives one that offers
// nothing, so the bar works with its buttons alone.
std::unique_ptr<OverlayWindowPlatform> createOverlayWindowPlatform(bool nativeWindowing);

// Offers nothing: no active window, no click-through, no hot key.
class NoOverlayWindowPlatform final : public OverlayWindowPlatform {
public:
    std::optional<OverlayPoint> activeWindowCentre() override { return std::nullopt; }
    bool setInputRegion(std::uintptr_t, const std::vector<OverlayRect> &) override { return false; }
    bool grabStopHotKey(std::function<void()>) override { return false; }
    void releaseStopHotKey() override {}
};
