# The home access point of the laptop roads, sourced by the guest's set-up before NetworkManager
# starts (so it never sees the radio): the third simulated radio (wlan2) in a network namespace of
# its own ("home"), where wpa_supplicant runs it as a WPA2 access point on 2.4 GHz channel 1 and
# dnsmasq leases 192.168.77.0/24 with the access point as the router; beyond it a network
# (198.51.100.0/24 on a dummy interface) the PC reaches only through that access point. Without a
# third radio it does nothing. Its logs go to $logs.
home_ap_up() {
  # A guest of two radios has no home access point.
  [ "${HARBO_GUEST_RADIOS:-2}" -ge 3 ] || return 0
  wait_for 100 test -e /sys/class/net/wlan2 || return 1
  ip netns add home || return 1
  iw phy "$(cat /sys/class/net/wlan2/phy80211/name)" set netns name home || return 1
  cat >/run/home-ap.conf <<'CONF'
ap_scan=2
network={
  ssid="harbo-home"
  mode=2
  frequency=2412
  key_mgmt=WPA-PSK
  proto=RSN
  pairwise=CCMP
  group=CCMP
  psk="home-pass-5512"
}
CONF
  ip netns exec home sh -c '
    ip link set lo up &&
    ip link add beyond0 type dummy && ip addr add 198.51.100.1/24 dev beyond0 && ip link set beyond0 up &&
    ip link set wlan2 up && ip addr add 192.168.77.1/24 dev wlan2 &&
    wpa_supplicant -B -i wlan2 -c /run/home-ap.conf -dd -t -f "$1/home-ap-wpa_supplicant.log" &&
    dnsmasq --conf-file=/dev/null --pid-file=/run/home-ap-dnsmasq.pid --interface=wlan2 --bind-interfaces \
      --port=0 --dhcp-range=192.168.77.50,192.168.77.99,1h --dhcp-option=3,192.168.77.1 --dhcp-option=6 \
      --dhcp-leasefile=/run/home-ap.leases --log-dhcp --log-facility="$1/home-ap-dnsmasq.log"
  ' home-ap "$logs"
}
