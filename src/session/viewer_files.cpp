/*
 * Connects the viewer session to the file engine. It makes a transfer hub rooted at the chosen or
 * default download folder and runs run_file_receiver with the given step hook, asking for a
 * repaint after each message. It also cancels incoming transfers when the session ends.
 */
#include "session/viewer_files.hpp"

#include "session/file_receive.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

std::shared_ptr<TransferHub> new_viewer_transfer_hub(const std::optional<std::filesystem::path>& download_dir) {
    return new_transfer_hub(download_dir ? *download_dir : received_files_dir());
}

asio::awaitable<void> run_viewer_file_receiver(rt::Receiver<SessionMessage> incoming,
                                               rt::Sender<SessionMessage> outgoing, std::shared_ptr<TransferHub> hub,
                                               std::shared_ptr<RepaintHandle> repaint, FileStepHook steps) {
    FileReceiverOptions options;
    options.hook = std::move(steps);
    options.after_each = [repaint] {
        if (repaint) repaint->request_repaint();
    };
    co_await run_file_receiver(std::move(incoming), std::move(hub), std::move(outgoing), std::move(options));
}

void cancel_viewer_transfers(const std::shared_ptr<TransferHub>& hub) {
    if (hub) cancel_incoming_transfers(*hub);
}

}  // namespace norva
