# apt_mirror.sh: sourced by the package tests that make a Debian root.
# apt_mirror prints the first mirror apt's sources name for Debian's main
# archive (deb822 "URIs:" or one-line "deb URI"), or nothing: debootstrap
# fetches from nothing else.
apt_mirror() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -nE 's/^URIs: *([^ ]+).*/\1/p; s/^deb +(\[[^]]*\] +)?([^ ]+) +[a-z]+ +.*/\2/p' |
    grep -vE 'security|updates' | grep -E '/debian/?$' | head -n1 || true
}
