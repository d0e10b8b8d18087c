#include <nftables/libnftables.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/nft/Nft.h"

namespace zr {
namespace {

class LinuxNft final : public Nft {
 public:
  LinuxNft() {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_) {
      nft_ctx_buffer_output(ctx_);
      nft_ctx_buffer_error(ctx_);
    }
  }
  ~LinuxNft() override {
    if (ctx_) nft_ctx_free(ctx_);
  }
  LinuxNft(const LinuxNft&) = delete;
  LinuxNft& operator=(const LinuxNft&) = delete;

  Status Run(std::string_view commands) override {
    std::string ignored;
    return Call(commands, ignored);
  }

  Result<std::string> List(std::string_view command) override {
    std::string out;
    if (Status s = Call(command, out); !s) return s.error();
    return out;
  }

 private:
  Status Call(std::string_view commands, std::string& out) {
    std::lock_guard lock(mutex_);
    if (!ctx_) return MakeError(ENOMEM, "nft: no libnftables context");
    // libnftables wants a C string; the whole buffer is one batch, which
    // the kernel commits or refuses as a whole.
    std::string text(commands);
    int rc = nft_run_cmd_from_buffer(ctx_, text.c_str());
    const char* output = nft_ctx_get_output_buffer(ctx_);
    const char* error = nft_ctx_get_error_buffer(ctx_);
    out = output ? output : "";
    if (rc == 0) return {};
    std::string message = error ? error : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // nft reports a missing right as "Operation not permitted".
    int code = message.find("Operation not permitted") != std::string::npos ? EPERM : EINVAL;
    return MakeError(code, "nft: " + (message.empty() ? std::string("command failed") : message));
  }

  std::mutex mutex_;  // one libnftables context, used by one call at a time
  nft_ctx* ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<Nft> MakeLinuxNft() { return std::make_unique<LinuxNft>(); }

}  // namespace zr
