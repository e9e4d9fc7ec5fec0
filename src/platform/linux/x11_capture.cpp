// X11 stand-in for screen capture: no desktop duplication; the blit reads the
// root window through MIT-SHM, or with XGetImage where shared memory is not
// available (a remote X server, for example).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>

#include "platform/capture.hpp"
#include "platform/linux/x11_display.hpp"

namespace norva {

namespace {

// The display connection a capturer's monitor list and blitter share.
class Connection {
public:
    Result<Display*, PlatformError> get() {
        if (!display_) display_ = NORVA_TRY(x11::open_display());
        return display_.get();
    }

private:
    x11::DisplayPtr display_;
};

uint8_t scale_channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const unsigned long value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    const unsigned long max = (1ul << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

void store_image(XImage& image, uint32_t width, uint32_t height, CapturedFrame& out) {
    out.width = width;
    out.height = height;
    out.bgra.resize(size_t{width} * height * 4);
    const bool bgrx = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
                      image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
    if (bgrx) {
        copy_rows_opaque(width, height, reinterpret_cast<const uint8_t*>(image.data),
                         static_cast<size_t>(image.bytes_per_line), out.bgra.data());
        return;
    }
    uint8_t* d = out.bgra.data();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x, d += 4) {
            const unsigned long p = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
            d[0] = scale_channel(p, image.blue_mask);
            d[1] = scale_channel(p, image.green_mask);
            d[2] = scale_channel(p, image.red_mask);
            d[3] = 255;
        }
    }
}

class XBlitter final : public Blitter {
public:
    explicit XBlitter(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~XBlitter() override { release_shm(); }

    Result<void, PlatformError> blit(const MonitorInfo& monitor, CapturedFrame& out) override {
        NORVA_TRY(check_blit_size(monitor));
        Display* display = NORVA_TRY(connection_->get());
        const Window root = DefaultRootWindow(display);
        // Errors on our connection are dropped; a failed request shows as a
        // false or null result of the call that waits for its reply.
        if (shm_usable_ && prepare_shm(display, root, monitor.width, monitor.height) &&
            XShmGetImage(display, root, shm_image_, monitor.x, monitor.y, AllPlanes)) {
            store_image(*shm_image_, monitor.width, monitor.height, out);
            return Ok{};
        }
        XImage* image =
            XGetImage(display, root, monitor.x, monitor.y, monitor.width, monitor.height, AllPlanes, ZPixmap);
        if (!image) return Err{PlatformError::capture("XGetImage failed")};
        store_image(*image, monitor.width, monitor.height, out);
        XDestroyImage(image);
        return Ok{};
    }

private:
    // A shared-memory image of the requested size, kept across calls.
    bool prepare_shm(Display* display, Window root, uint32_t width, uint32_t height) {
        if (shm_image_ && shm_width_ == width && shm_height_ == height) return true;
        release_shm();
        if (!XShmQueryExtension(display)) {
            shm_usable_ = false;
            return false;
        }
        const int screen = DefaultScreen(display);
        shm_image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                     static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                     &shm_info_, width, height);
        if (!shm_image_) {
            shm_usable_ = false;
            return false;
        }
        shm_display_ = display;
        shm_info_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(shm_image_->bytes_per_line) * height, IPC_CREAT | 0600);
        if (shm_info_.shmid < 0) return give_up_shm();
        void* addr = shmat(shm_info_.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shm_info_.shmid, IPC_RMID, nullptr);
            return give_up_shm();
        }
        shm_info_.shmaddr = shm_image_->data = static_cast<char*>(addr);
        shm_info_.readOnly = False;
        shm_attached_ = XShmAttach(display, &shm_info_);
        XSync(display, False);
        // Once the server has attached (or failed to), the segment may be
        // marked for removal: it goes away when both sides have detached.
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        // A server that cannot reach the segment (a remote one) fails the
        // first read.
        if (!shm_attached_ || !XShmGetImage(display, root, shm_image_, 0, 0, AllPlanes)) return give_up_shm();
        shm_width_ = width;
        shm_height_ = height;
        return true;
    }

    bool give_up_shm() {
        release_shm();
        shm_usable_ = false;
        return false;
    }

    void release_shm() {
        if (!shm_image_) return;
        if (shm_attached_) {
            XShmDetach(shm_display_, &shm_info_);
            XSync(shm_display_, False);
        }
        if (shm_info_.shmaddr) shmdt(shm_info_.shmaddr);
        shm_image_->data = nullptr;
        XDestroyImage(shm_image_);
        shm_image_ = nullptr;
        shm_info_ = {};
        shm_attached_ = false;
        shm_width_ = shm_height_ = 0;
    }

    std::shared_ptr<Connection> connection_;
    bool shm_usable_ = true;
    Display* shm_display_ = nullptr;
    XImage* shm_image_ = nullptr;
    XShmSegmentInfo shm_info_{};
    bool shm_attached_ = false;
    uint32_t shm_width_ = 0;
    uint32_t shm_height_ = 0;
};

}  // namespace

CaptureBackend make_system_capture_backend() {
    auto connection = std::make_shared<Connection>();
    CaptureBackend backend;
    backend.monitors = [connection]() -> Result<std::vector<MonitorInfo>, PlatformError> {
        Display* display = NORVA_TRY(connection->get());
        return x11::enumerate_monitors(display);
    };
    backend.blitter = std::make_unique<XBlitter>(connection);
    backend.now = [] { return std::chrono::steady_clock::now(); };
    return backend;
}

}  // namespace norva
