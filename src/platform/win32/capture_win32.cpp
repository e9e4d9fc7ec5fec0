// Windows screen capture: DXGI 1.1 desktop duplication on a Direct3D 11
// device, read back through a CPU-readable staging texture, and a GDI blit
// from the screen into a DIB section.
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <utility>

#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "platform/win32/dpi_awareness.hpp"
#include "proto/utf.hpp"

namespace norva {

namespace {

// An owned reference to a COM interface.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The out-parameter slot of a creating call; releases what was held.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    template <class U>
    ComRef<U> query() const {
        ComRef<U> r;
        if (p_ && FAILED(p_->QueryInterface(__uuidof(U), r.put_void()))) r.reset();
        return r;
    }

private:
    T* p_ = nullptr;
};

std::string win32_error_text(DWORD code) {
    return IoError::from_os(static_cast<int>(HRESULT_FROM_WIN32(code))).message;
}

// --- Desktop duplication -------------------------------------------------

class DxgiDuplication final : public Duplication {
public:
    DxgiDuplication(ComRef<ID3D11Device> device, ComRef<ID3D11DeviceContext> context,
                    ComRef<IDXGIOutputDuplication> duplication)
        : device_(std::move(device)), context_(std::move(context)), duplication_(std::move(duplication)) {}

    ~DxgiDuplication() override {
        // Release in reverse order of creation: texture, duplication, context, device.
        staging_.reset();
        duplication_.reset();
        context_.reset();
        device_.reset();
    }

    Acquired acquire(CapturedFrame& out) override {
        DXGI_OUTDUPL_FRAME_INFO info{};
        ComRef<IDXGIResource> resource;
        const HRESULT hr = duplication_->AcquireNextFrame(16, &info, resource.put());
        if (hr == DXGI_ERROR_ACCESS_LOST) return Acquired::AccessLost;
        if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Acquired::NoChange;
        if (FAILED(hr)) return Acquired::Failed;
        Acquired result = Acquired::NoChange;  // only the pointer changed
        if (info.LastPresentTime.QuadPart != 0) result = read_image(resource.get(), out);
        resource.reset();
        duplication_->ReleaseFrame();  // its own failure changes nothing here
        return result;
    }

private:
    Acquired read_image(IDXGIResource* resource, CapturedFrame& out) {
        if (!resource) return Acquired::Failed;
        ComRef<ID3D11Texture2D> image;
        if (FAILED(resource->QueryInterface(__uuidof(ID3D11Texture2D), image.put_void())) || !image) {
            return Acquired::Failed;
        }
        D3D11_TEXTURE2D_DESC desc{};
        image->GetDesc(&desc);
        if (desc.Width == 0 || desc.Height == 0) return Acquired::Failed;

        if (!staging_ || staging_width_ != desc.Width || staging_height_ != desc.Height ||
            staging_format_ != desc.Format) {
            D3D11_TEXTURE2D_DESC sd{};
            sd.Width = desc.Width;
            sd.Height = desc.Height;
            sd.MipLevels = 1;
            sd.ArraySize = 1;
            sd.Format = desc.Format;
            sd.SampleDesc.Count = 1;
            sd.SampleDesc.Quality = 0;
            sd.Usage = D3D11_USAGE_STAGING;
            sd.BindFlags = 0;
            sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            sd.MiscFlags = 0;
            ComRef<ID3D11Texture2D> staging;
            if (FAILED(device_->CreateTexture2D(&sd, nullptr, staging.put())) || !staging) return Acquired::Failed;
            staging_ = std::move(staging);
            staging_width_ = desc.Width;
            staging_height_ = desc.Height;
            staging_format_ = desc.Format;
        }

        context_->CopyResource(staging_.get(), image.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped))) return Acquired::Failed;
        const bool converted = convert_to_bgra(desc.Width, desc.Height, static_cast<uint32_t>(desc.Format),
                                               static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, out.bgra);
        context_->Unmap(staging_.get(), 0);
        if (!converted) return Acquired::Failed;
        out.width = desc.Width;
        out.height = desc.Height;
        return Acquired::NewImage;
    }

    ComRef<ID3D11Device> device_;
    ComRef<ID3D11DeviceContext> context_;
    ComRef<IDXGIOutputDuplication> duplication_;
    ComRef<ID3D11Texture2D> staging_;
    UINT staging_width_ = 0;
    UINT staging_height_ = 0;
    DXGI_FORMAT staging_format_ = DXGI_FORMAT_UNKNOWN;
};

class DxgiSource final : public DuplicationSource {
public:
    std::unique_ptr<Duplication> open(const MonitorInfo& monitor) override {
        ComRef<IDXGIFactory1> factory;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.put_void())) || !factory) return nullptr;
        for (UINT a = 0;; ++a) {
            ComRef<IDXGIAdapter1> adapter;
            HRESULT hr = factory->EnumAdapters1(a, adapter.put());
            if (FAILED(hr) || !adapter) return nullptr;  // DXGI_ERROR_NOT_FOUND: no adapter shows it
            for (UINT o = 0;; ++o) {
                ComRef<IDXGIOutput> output;
                hr = adapter->EnumOutputs(o, output.put());
                if (hr == DXGI_ERROR_NOT_FOUND) break;
                if (FAILED(hr) || !output) return nullptr;
                DXGI_OUTPUT_DESC desc{};
                if (FAILED(output->GetDesc(&desc))) return nullptr;
                const RECT& r = desc.DesktopCoordinates;
                const std::string name = wide_to_string(desc.DeviceName, 32);
                if (duplication_output_matches(name, Rect::from_edges(r.left, r.top, r.right, r.bottom), desc.AttachedToDesktop != 0,
                                               monitor)) {
                    return open_output(adapter, output);
                }
            }
        }
    }

private:
    static std::unique_ptr<Duplication> open_output(const ComRef<IDXGIAdapter1>& adapter,
                                                    const ComRef<IDXGIOutput>& output) {
        auto base = adapter.query<IDXGIAdapter>();
        if (!base) return nullptr;
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                            D3D_FEATURE_LEVEL_10_0};
        ComRef<ID3D11Device> device;
        ComRef<ID3D11DeviceContext> context;
        const HRESULT hr = D3D11CreateDevice(base.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                             D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 4, D3D11_SDK_VERSION,
                                             device.put(), nullptr, context.put());
        if (FAILED(hr) || !device || !context) return nullptr;
        auto output1 = output.query<IDXGIOutput1>();
        if (!output1) return nullptr;
        ComRef<IDXGIOutputDuplication> duplication;
        if (FAILED(output1->DuplicateOutput(device.get(), duplication.put())) || !duplication) return nullptr;
        return std::make_unique<DxgiDuplication>(std::move(device), std::move(context), std::move(duplication));
    }
};

// --- GDI blit ----------------------------------------------------------------

class GdiBlitter final : public Blitter {
public:
    ~GdiBlitter() override { release(); }

    Result<void, PlatformError> blit(const MonitorInfo& monitor, CapturedFrame& out) override {
        win32::PerMonitorDpiScope dpi_aware;
        NORVA_TRY(check_blit_size(monitor));
        const int width = static_cast<int>(monitor.width);
        const int height = static_cast<int>(monitor.height);

        HDC screen = GetDC(nullptr);
        if (!screen) return Err{PlatformError::capture("GetDC(None) returned null screen DC")};
        struct ScreenDc {
            HDC dc;
            ~ScreenDc() { ReleaseDC(nullptr, dc); }
        } screen_guard{screen};

        NORVA_TRY(prepare(screen, monitor.width, monitor.height));
        const HGDIOBJ previous = SelectObject(memory_dc_, bitmap_);
        if (!previous || previous == HGDI_ERROR) {
            return Err{PlatformError::capture("SelectObject failed for GDI DIB bitmap")};
        }
        const BOOL blitted =
            BitBlt(memory_dc_, 0, 0, width, height, screen, monitor.x, monitor.y, SRCCOPY | CAPTUREBLT);
        const DWORD blit_error = blitted ? 0 : GetLastError();
        SelectObject(memory_dc_, previous);
        if (!blitted) return Err{PlatformError::capture("GDI BitBlt failed: " + win32_error_text(blit_error))};
        GdiFlush();

        out.width = monitor.width;
        out.height = monitor.height;
        out.bgra.resize(size_t{monitor.width} * monitor.height * 4);
        copy_rows_opaque(monitor.width, monitor.height, static_cast<const uint8_t*>(bits_),
                         size_t{monitor.width} * 4, out.bgra.data());
        return Ok{};
    }

private:
    // The memory DC and the DIB section are kept while the size stays the
    // same, so a run of blits does not allocate a new section each time.
    Result<void, PlatformError> prepare(HDC screen, uint32_t width, uint32_t height) {
        if (memory_dc_ && bitmap_ && width_ == width && height_ == height) return Ok{};
        release();
        memory_dc_ = CreateCompatibleDC(screen);
        if (!memory_dc_) return Err{PlatformError::capture("CreateCompatibleDC failed for GDI capture")};
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = static_cast<LONG>(width);
        bi.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down rows
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap_) {
            const DWORD error = GetLastError();
            release();
            return Err{PlatformError::capture("CreateDIBSection failed: " + win32_error_text(error))};
        }
        if (!bits) {
            release();
            return Err{PlatformError::capture("CreateDIBSection returned null pixel buffer")};
        }
        bits_ = bits;
        width_ = width;
        height_ = height;
        return Ok{};
    }

    void release() {
        if (bitmap_) DeleteObject(bitmap_);
        if (memory_dc_) DeleteDC(memory_dc_);
        bitmap_ = nullptr;
        memory_dc_ = nullptr;
        bits_ = nullptr;
        width_ = height_ = 0;
    }

    HDC memory_dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    void* bits_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace

CaptureBackend make_system_capture_backend() {
    CaptureBackend backend;
    backend.monitors = [] { return enumerate_monitors(); };
    backend.duplication = std::make_unique<DxgiSource>();
    backend.blitter = std::make_unique<GdiBlitter>();
    backend.now = [] { return std::chrono::steady_clock::now(); };
    return backend;
}

}  // namespace norva
