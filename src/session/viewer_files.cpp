#include "session/viewer_files.hpp"

namespace norva {

std::shared_ptr<TransferHub> new_viewer_transfer_hub(const std::optional<std::filesystem::path>&) { return nullptr; }

asio::awaitable<void> run_viewer_file_receiver(rt::Receiver<SessionMessage> incoming, rt::Sender<SessionMessage>,
                                               std::shared_ptr<TransferHub>, std::shared_ptr<RepaintHandle> repaint) {
    for (;;) {
        auto receiving = incoming.recv();
        auto m = co_await std::move(receiving);
        if (!m) co_return;
        if (repaint) repaint->request_repaint();
    }
}

void cancel_viewer_transfers(const std::shared_ptr<TransferHub>&) {}

}  // namespace norva
