#include "session/viewer_files.hpp"

#include "session/file_receive.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

std::shared_ptr<TransferHub> new_viewer_transfer_hub(const std::optional<std::filesystem::path>& download_dir) {
    return new_transfer_hub(download_dir ? *download_dir : received_files_dir());
}

asio::awaitable<void> run_viewer_file_receiver(rt::Receiver<SessionMessage> incoming,
                                               rt::Sender<SessionMessage> outgoing, std::shared_ptr<TransferHub> hub,
                                               std::shared_ptr<RepaintHandle> repaint) {
    for (;;) {
        auto receiving = next_file_messages(incoming);
        auto messages = co_await std::move(receiving);
        if (!messages) co_return;
        auto handling = file_transfer_engine_run(hub, std::move(*messages), outgoing);
        (void)co_await std::move(handling);
        if (repaint) repaint->request_repaint();
    }
}

void cancel_viewer_transfers(const std::shared_ptr<TransferHub>& hub) {
    if (hub) cancel_incoming_transfers(*hub);
}

}  // namespace norva
