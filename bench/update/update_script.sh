#!/bin/bash
# The yardstick for the whole update: what update_app does with files and
# programs, as a plain script and without its pauses, display or battery
# check. Takes the archive out of the package container, unzips it, copies
# the bill list's entries (chmod +x for firmware and bin), runs the upgrade
# tool, sets up swap and fstab, removes the staging tree, writes the version
# record and calls reboot. Device sandbox only (scripts/bench.sh).
#
#   update_script.sh UPDATE_DIR VERSION LOG
set -u
if ! [ -e /run/sim/sandbox ] || [ "${ZVK_SANDBOX:-}" != 1 ]; then
  echo "update_script.sh: runs only inside the device sandbox" >&2
  exit 99
fi
pkg=$1/Zorvik_Halvo_Update.bin
version=$2
log=$3
stage=/mnt/update/

# Big-endian 32-bit field of the container at a byte offset.
be32() { od -An -tu1 -j "$2" -N4 -- "$1" | { read -r a b c d; echo $(((a << 24) | (b << 16) | (c << 8) | d)); }; }

l1=$(be32 "$pkg" 23)
[ "$(be32 "$pkg" $((27 + l1)))" = 16 ] || exit 21
len=$(be32 "$pkg" $((27 + l1 + 4 + 4)))
mkdir -p -- "$stage"
rm -f -- "${stage}halvo_update.zip"
tail -c +$((27 + l1 + 4 + 16 + 1)) -- "$pkg" | head -c "$len" >"${stage}halvo_update.zip" || exit 21
sync
unzip -o -q "${stage}halvo_update.zip" -d "$stage" || exit 21

root=${stage}halvo_update
[ -f "$root/bill.list" ] || exit 22
name='' dst=''
result=0
# The firmware section is handed to the upgrade tool once its entries are in.
end_section() {
  if [ "$name" = firmware ]; then /usr/local/bin/upgrade -p "$dst" >>"$log" 2>&1 || result=1; fi
}
while IFS= read -r line || [ -n "$line" ]; do
  [ "${line:0:1}" = "#" ] && continue
  line=${line//[$' \r\n']/}
  [ -z "$line" ] && continue
  if [[ $line == \[*\] ]]; then
    body=${line:1:${#line}-2}
    [[ $body == *@* ]] || continue
    end_section
    name=${body%%@*} dst=${body#*@}
    continue
  fi
  [ -z "$name" ] && continue
  [ -e "$root/$name/$line" ] || continue
  cp -p -f -R -- "$root/$name/$line" "$dst" || result=1
  case $name in firmware | bin) chmod +x -- "$dst" ;; esac
done <"$root/bill.list"
end_section

if [ -e /usr/local/bin/extra_action.sh ]; then /usr/local/bin/extra_action.sh >>"$log" 2>&1; fi
if [ ! -e /swap/sfile ]; then
  mkdir -p /swap
  dd if=/dev/zero of=/swap/sfile bs=1024 count=4000000 2>/dev/null
fi
mkswap /swap/sfile >/dev/null
swapon /swap/sfile
cp /usr/local/bin/fstab /etc/fstab

rm -rf /mnt/update
if [ "$result" = 0 ]; then
  printf '%s' "$version" >/home/nvidia/zorvik/etc/.sys_tmp_ver
  sync
  mv /home/nvidia/zorvik/etc/.sys_tmp_ver /home/nvidia/zorvik/etc/.sys_ver
  cp /home/nvidia/zorvik/etc/.sys_ver /data/vesk_version
  chmod 766 /data/vesk_version
  sync
fi
reboot
exit "$result"
