#!/bin/bash
# FTP through ZRNat against vsftpd in line 1's internet: active mode (the
# client's PORT command is rewritten to the line's address and a translated
# port, and the server's data connection from port 20 reaches the client)
# and passive mode; the listing and a 1 MB file arrive intact.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

FTP=$E2E_DIR/ftp
mkdir -p "$FTP/pub" "$E2E_DIR/empty"
chmod 755 "$FTP" "$FTP/pub"
head -c 1048576 /dev/urandom >"$FTP/pub/file.bin"
chmod 644 "$FTP/pub/file.bin"
want=$(md5sum <"$FTP/pub/file.bin" | cut -d' ' -f1)
cat >"$E2E_DIR/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$SERVER1
background=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=$FTP
local_enable=NO
write_enable=NO
connect_from_port_20=YES
port_enable=YES
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30100
seccomp_sandbox=NO
secure_chroot_dir=$E2E_DIR/empty
xferlog_enable=NO
CONF
e2e_start vsftpd zr-inet1 vsftpd "$E2E_DIR/vsftpd.conf"
e2e_wait_port zr-inet1 tcp 21 5 || e2e_fail "vsftpd did not listen"

NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# The PORT commands as the server receives them.
e2e_start ctl zr-inet1 tcpdump -nn -l -A -i eth0 "tcp port 21"
sleep 1
for mode in off on; do
  name=active
  [ "$mode" = on ] && name=passive
  rm -f "$E2E_DIR/got.bin"
  # One command line with its own "open": lftp would append arguments
  # given after -e to the script's last command.
  listing=$(cd "$E2E_DIR" && ip netns exec zr-lan1 timeout 60 lftp -c "set ftp:passive-mode $mode; \
set ftp:prefer-epsv no; set net:max-retries 2; set net:timeout 15; open -u anonymous, ftp://$SERVER1; \
cls -1 pub; get pub/file.bin -o $E2E_DIR/got.bin" 2>&1)
  e2e_expect_match "$listing" "^pub/file\.bin\$" "$name mode: the listing"
  got=$(md5sum <"$E2E_DIR/got.bin" 2>/dev/null | cut -d' ' -f1)
  e2e_expect_eq "$got" "$want" "$name mode: 1 MB file intact"
done
sleep 0.5
e2e_stop ctl
e2e_expect_match "$(e2e_output ctl)" "PORT 198,51,100,2,(19[5-9]|2[0-3][0-9]),[0-9]+" "the server saw PORT with line 1's address and a translated port"
if grep -q "PORT 192,0,2" "$E2E_DIR/ctl.log"; then e2e_fail "a LAN address reached the server"; else e2e_pass "no LAN address reached the server"; fi

e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
