# The firewall beside the NAT engine on the lab topology, for the fw_*.sh
# namespace tests. Source it after lib.sh and nat_lib.sh:
#
#   fw_use_gateway_macs      # the configuration names the gateway's own MACs
#   FW_RULES='{ "level": 2, "levels": [...] }' FW_SCHEDULES='[...]' nat_start
#   fw_start                 # Firewall -d in zr-gw, waits for its channel
#   fw_zrctl status          # zrctl fw ... against it
#   fw_stop                  # Firewall -e, waits for it to end
#
# The configuration's "firewall", "schedules" and "qos" members come from
# FW_RULES, FW_SCHEDULES and FW_QOS (set them before nat_start or
# fw_apply). The firewall's error log goes to $E2E_DIR/fwlog/ZRFWLOG.LOG.

FW_PORT=964
FW_LOG_DIR=""

# The firewall finds the LAN and the lines by their MACs: the configuration
# names the gateway's own (call after e2e_init, before nat_start).
fw_use_gateway_macs() {
  local itf var
  for itf in lan0 wan1 wan2; do
    case $itf in lan0) var=NAT_LAN_MAC ;; wan1) var=NAT_WAN1_MAC ;; wan2) var=NAT_WAN2_MAC ;; esac
    export "$var=$(ip netns exec zr-gw cat "/sys/class/net/$itf/address")"
  done
}

fw_extra_json() {
  local rules='{ "level": 1 }' schedules='[]' qos='{ "enabled": false }'
  [ -n "${FW_RULES:-}" ] && rules=$FW_RULES
  [ -n "${FW_SCHEDULES:-}" ] && schedules=$FW_SCHEDULES
  [ -n "${FW_QOS:-}" ] && qos=$FW_QOS
  printf '"firewall": %s, "schedules": %s, "qos": %s' "$rules" "$schedules" "$qos"
}

# Writes the configuration again (after FW_RULES or FW_SCHEDULES changed).
fw_apply() {
  NAT_EXTRA_JSON=$(fw_extra_json) nat_config_json >"$E2E_DIR/nat.json"
  "$NAT_BIN/zrctl" apply "$E2E_DIR/nat.json" --dir "$E2E_DIR/console" >"$E2E_DIR/zrctl.out" 2>&1 || {
    cat "$E2E_DIR/zrctl.out" >&2
    return 1
  }
}

fw_zrctl() { ip netns exec zr-gw "$NAT_BIN/zrctl" fw "$@" --port "$FW_PORT" --timeout 3000; }

fw_start() {
  [ -x "$NAT_BIN/Firewall" ] || { echo "no $NAT_BIN/Firewall" >&2; return 1; }
  FW_LOG_DIR=$E2E_DIR/fwlog
  mkdir -p "$FW_LOG_DIR"
  e2e_start firewall zr-gw env ZR_LOG_DIR="$FW_LOG_DIR" "$NAT_BIN/Firewall" -d
  if ! e2e_wait 20 fw_zrctl status; then
    echo "Firewall does not answer on its channel" >&2
    e2e_output firewall >&2
    return 1
  fi
}

# Stops the firewall the way the service manager does and waits for it;
# fails when it had to be killed.
fw_stop() {
  ip netns exec zr-gw "$NAT_BIN/Firewall" -e >/dev/null 2>&1
  e2e_wait_exit firewall 15 >/dev/null
  [ "$?" != 124 ]
}

fw_table_present() { ip netns exec zr-gw nft list table ip zr_fw >/dev/null 2>&1; }
fw_error_log() { cat "$FW_LOG_DIR/ZRFWLOG.LOG" 2>/dev/null; }
