/*
 * Applies per-line bandwidth shaping and per-service rules through TrafficControl. One handle,
 * dialUpHandle_, stands for every point-to-point link; these links share its bandwidth and rules
 * and are found through netlink. Between BeginUpdate and EndUpdate, Shape and Clear only record
 * which lines were named and whether a clear is pending. EndUpdate then either removes all shaping
 * or removes the shaping of lines that were not named. FollowDialUpLinks shapes point-to-point
 * links that appeared since the last call.
 */
#include "firewall/LineShaper.h"

#include <algorithm>

#include "firewall/QosShaping.h"
#include "runtime/Logging.h"

namespace zr::fw {

LineShaper::LineShaper(TrafficControl& tc, Netlink& netlink, uint32_t dialUpHandle)
    : tc_(tc), netlink_(netlink), dialUpHandle_(dialUpHandle) {}

void LineShaper::BeginUpdate() {
  updating_ = true;
  clearPending_ = lineless_ = false;
  named_.clear();
  dialUpLines_ = 0;
}

// An incomplete update still carries out a pending clear, but otherwise removes nothing.
void LineShaper::EndUpdate(bool complete) {
  if (!updating_) return;
  updating_ = false;
  if (clearPending_ || lineless_) {
    (void)ClearAll();
    return;
  }
  if (!complete) return;
  // A dial-up handle that was not named in this update drops its settings, and its links lose the
  // protection of keep.
  if (!named_.count(dialUpHandle_)) {
    dialUp_.reset();
    pppLinks_.clear();
  }
  // Kept are the named lines, without the dial-up handle itself, plus the point-to-point links
  // that currently carry dial-up shaping.
  std::vector<uint32_t> keep;
  for (uint32_t handle : named_)
    if (handle != dialUpHandle_) keep.push_back(handle);
  keep.insert(keep.end(), pppLinks_.begin(), pppLinks_.end());
  if (Status s = tc_.ClearAllBut(keep); !s)
    ZR_LOG_ALWAYS(3, "firewall: removing the shaping of lines no longer in use failed: %s", s.error().text.c_str());
}

bool LineShaper::Clear() {
  if (!updating_) return ClearAll();
  // A second Clear in one update sets lineless_. A later Shape resets only clearPending_, so
  // everything is still removed at EndUpdate.
  if (clearPending_) lineless_ = true;
  clearPending_ = true;
  return true;
}

bool LineShaper::Shape(const ProrateBlock& block) {
  if (updating_) {
    clearPending_ = false;
    named_.insert(block.adapter);
  }
  if (block.adapter == dialUpHandle_) {
    // Inside an update, the n-th dial-up block splits its own bandwidth n ways: a third block of
    // 1000 kbit/s gives 333 per link. Outside an update, n is 1.
    dialUpLines_ = updating_ ? dialUpLines_ + 1 : 1;
    uint32_t kbit = block.bandwidth / dialUpLines_;
    if (block.bandwidth != 0 && kbit == 0) kbit = 1;
    // New dial-up settings start without service rules, and every present link is reshaped.
    dialUp_ = DialUp{block, kbit, {}};
    return ShapeDialUpLinks(true);
  }
  if (Status s = tc_.ShapeLine(LineShapeOf(block, block.adapter, block.bandwidth)); !s) {
    ZR_LOG_ALWAYS(3, "firewall: shaping interface %u at %u kbit/s failed: %s", block.adapter, block.bandwidth,
                  s.error().text.c_str());
    return false;
  }
  return true;
}

bool LineShaper::SetRules(const QosRuleList& list) {
  Result<std::vector<TcServiceRule>> rules = ServiceRulesOf(list.entries);
  // If the entries cannot be converted, nothing is applied.
  if (!rules) {
    ZR_LOG_ALWAYS(3, "firewall: the service rules of interface %u are refused: %s", list.adapter,
                  rules.error().text.c_str());
    return false;
  }
  if (list.adapter != dialUpHandle_) {
    if (Status s = tc_.SetServiceRules(list.adapter, *rules); !s) {
      ZR_LOG_ALWAYS(3, "firewall: the service rules of interface %u failed: %s", list.adapter, s.error().text.c_str());
      return false;
    }
    return true;
  }
  if (!dialUp_) {
    ZR_LOG_ALWAYS(3, "firewall: service rules for the dial-up lines, which are not shaped");
    return false;
  }
  // The rules are stored so that links appearing later receive them too.
  dialUp_->rules = std::move(*rules);
  bool ok = true;
  for (uint32_t link : pppLinks_) {
    if (Status s = tc_.SetServiceRules(link, dialUp_->rules); !s) {
      ZR_LOG_ALWAYS(3, "firewall: the service rules of dial-up link %u failed: %s", link, s.error().text.c_str());
      ok = false;
    }
  }
  return ok;
}

void LineShaper::FollowDialUpLinks() {
  if (dialUp_) (void)ShapeDialUpLinks(false);
}

// With all false, only links not yet in pppLinks_ are shaped.
bool LineShaper::ShapeDialUpLinks(bool all) {
  Result<std::vector<InterfaceInfo>> list = netlink_.ListInterfaces();
  if (!list) {
    ZR_LOG_ALWAYS(3, "firewall: the dial-up links cannot be listed: %s", list.error().text.c_str());
    return false;
  }
  std::set<uint32_t> present;
  for (const InterfaceInfo& itf : *list)
    if (itf.IsPointToPoint()) present.insert(itf.ifindex);
  // A link that went down took its shaping with it; its index is not reused
  // by the next link.
  std::erase_if(pppLinks_, [&](uint32_t link) { return !present.count(link); });
  bool ok = true;
  for (uint32_t link : present) {
    if (!all && pppLinks_.count(link)) continue;
    // The link is dropped before shaping, so a link that fails is not kept and is tried again at
    // the next follow.
    pppLinks_.erase(link);
    if (Status s = tc_.ShapeLine(LineShapeOf(dialUp_->block, link, dialUp_->kbit)); !s) {
      ZR_LOG_ALWAYS(3, "firewall: shaping dial-up link %u failed: %s", link, s.error().text.c_str());
      ok = false;
      continue;
    }
    pppLinks_.insert(link);
    if (dialUp_->rules.empty()) continue;
    if (Status s = tc_.SetServiceRules(link, dialUp_->rules); !s) {
      ZR_LOG_ALWAYS(3, "firewall: the service rules of dial-up link %u failed: %s", link, s.error().text.c_str());
      ok = false;
    }
  }
  return ok;
}

bool LineShaper::ClearAll() {
  // The local state is dropped even if the kernel clear fails.
  dialUp_.reset();
  pppLinks_.clear();
  if (Status s = tc_.ClearAll(); !s) {
    ZR_LOG_ALWAYS(3, "firewall: removing the line shaping failed: %s", s.error().text.c_str());
    return false;
  }
  return true;
}

}  // namespace zr::fw
