/*
 * Applies the queue rules by running the iptables tools as child programs. Install and Remove
 * first read the raw table with iptables-save and take the jump count and the chain's presence
 * from that text. They then feed generated text to iptables-restore --noflush, so the table's
 * other chains are left as they are. A tool that exits non-zero becomes an error whose code
 * depends on its output.
 */
#include <algorithm>

#include "platform/iptables/QueueRules.h"
#include "platform/process/Command.h"

namespace zr {
namespace {

class IptablesQueueRules final : public QueueRules {
 public:
  explicit IptablesQueueRules(IptablesTools tools) : tools_(std::move(tools)) {}

  Status Install(const std::vector<QueueRule>& rules) override {
    Result<std::string> current = SaveRaw();
    if (!current) return current.error();
    Result<std::string> text = BuildChainText(rules, CountJumps(*current, tools_.chain), tools_.chain);
    if (!text) return text.error();
    return Restore(*text);
  }

  Status Remove() override {
    Result<std::string> current = SaveRaw();
    if (!current) return current.error();
    // Without the chain in the saved table there is nothing to remove, so Remove succeeds without
    // running restore.
    if (!ChainExists(*current, tools_.chain)) return {};
    return Restore(BuildRemoveText(CountJumps(*current, tools_.chain), tools_.chain));
  }

 private:
  static Error ToolError(const std::string& what, const CommandOutcome& o) {
    // iptables says "Permission denied (you must be root)" without the rights.
    int code = o.output.find("ermission denied") != std::string::npos ? EPERM : EIO;
    std::string text = o.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return MakeError(code, what + " exited with " + std::to_string(o.exitCode) + ": " + text);
  }

  Result<std::string> SaveRaw() {
    Result<CommandOutcome> r = RunCommand({tools_.save, "-t", "raw"}, "", tools_.timeoutMs);
    if (!r) return r.error();
    if (r->exitCode != 0) return ToolError(tools_.save, *r);
    return std::move(r->output);
  }

  Status Restore(const std::string& text) {
    Result<CommandOutcome> r = RunCommand({tools_.restore, "--noflush"}, text, tools_.timeoutMs);
    if (!r) return r.error();
    if (r->exitCode != 0) return ToolError(tools_.restore, *r);
    return {};
  }

  IptablesTools tools_;
};

}  // namespace

std::unique_ptr<QueueRules> MakeIptablesQueueRules(IptablesTools tools) {
  return std::make_unique<IptablesQueueRules>(std::move(tools));
}

}  // namespace zr
