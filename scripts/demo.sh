#!/usr/bin/env bash
# The demo classroom on this machine, a secured room: eight student PCs, each a
# kursdienst on its own loopback address (127.0.0.11 to 127.0.0.18) with its
# own Xvfb desktop showing the student's name, each trusting the teacher
# console's key, and the console with those eight seats and their live
# thumbnails, which come through each PC's channel from the VNC server its
# service starts.
# With a display the console opens there for you to try; without one it runs
# on its own Xvfb and the demo takes pictures of a short tour into demo-out/.
# Nothing is ever powered off: the services get a harmless stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# nft: a PC switched off must stop answering the echo test, which every
# loopback address otherwise does.
scripts/install-packages.sh demo nftables
# tcpdump: the tour's traffic with the PCs is captured and looked through.
scripts/install-packages.sh demo tcpdump

BIN=$PWD/build/bin
OUT=$PWD/demo-out
WORK=$(mktemp -d /tmp/saalwacht-demo-XXXXXX)
rm -rf "$OUT"
mkdir -p "$OUT"

NAMES=(Anna Ben Clara David Emma Felix Greta Hannes)
COLOURS=('#1d4e89' '#2e7d32' '#8e3b8e' '#b5591d' '#00796b' '#5d4037' '#ad1457' '#455a64')
ADDRESSES=()
for i in "${!NAMES[@]}"; do ADDRESSES+=("127.0.0.$((11 + i))"); done
PIDS=()
SERVICES=()
SERVICE_PIDS=()
DISPLAYS=()
# The PCs' made-up hardware addresses; their magic packets go to a stand-in
# for a switched-off PC's network card on loopback, never to a real network.
HARDWARE=()
for i in "${!NAMES[@]}"; do HARDWARE+=("$(printf '02:00:00:00:00:%02x' $((11 + i)))"); done
WAKE_PORT=40009
CONSOLE_PID=

cleanup() {
  [ -n "$CONSOLE_PID" ] && kill "$CONSOLE_PID" 2>/dev/null && sleep 2
  # Helpers that a service started belong to this demo too: take their ids
  # while they are still the services' children, then end everything by id.
  local helpers=()
  for pid in "${PIDS[@]}"; do
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do helpers+=("$child"); done
  done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Asked first: a killed X client leaves its shared memory segments behind.
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${helpers[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  nft delete table inet saalwacht-demo 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Stand-ins: no act of a demo PC may reach this machine.
for act in "poweroff:power off" "restart:restart" "logoff:log its student off"; do
  printf '#!/bin/sh\necho "demo: this PC would %s now" >&2\n' "${act#*:}" >"$WORK/${act%%:*}"
  chmod +x "$WORK/${act%%:*}"
done

start_xvfb() {  # WIDTHxHEIGHT -> sets XVFB_DISPLAY to ":N"
  local fd number
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 "$1x24" -nolisten tcp -noreset >>"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  read -r -t 10 -u "$fd" number
  exec {fd}>&-
  XVFB_DISPLAY=":$number"
}

# The console's key, made before its first start, which each PC trusts; the
# console pins each PC's own key at first contact.
HOME_DIR=$WORK/console
mkdir -p "$HOME_DIR" "$WORK/trusted-keys"
"$BIN/saalwacht-cli" keygen "$HOME_DIR/saalwacht.key" "Demo-Lehrerkonsole" >/dev/null
cp "$HOME_DIR/saalwacht.key.pub" "$WORK/trusted-keys/lehrer.pub"
for i in "${!NAMES[@]}"; do
  name=${NAMES[$i]}
  start_xvfb 1024x768
  number=${XVFB_DISPLAY#:}
  DISPLAYS+=(":$number")
  # The name stands at the top, where message windows never cover it.
  convert -size 1024x768 xc:"${COLOURS[$i]}" -font DejaVu-Sans-Bold -fill white -pointsize 56 \
    -gravity north -annotate +0+30 "PC $((i + 1)) – $name" -font DejaVu-Sans -pointsize 24 \
    -annotate +0+110 "${ADDRESSES[$i]}" "$WORK/desktop-$name.png"
  DISPLAY=":$number" display -window root "$WORK/desktop-$name.png" || true
  mkdir -p "$WORK/state-$name" "$WORK/run-$name"
  echo "trusted-keys = $WORK/trusted-keys" >"$WORK/state-$name/kursdienst.conf"
  # Eight PCs share this machine: none may lock its terminal switching; each
  # keeps its private sockets (its VNC server's, its viewer's) in a folder of
  # its own and tells the console its made-up network card, as on its own
  # machine (else all would tell this machine's, and the magic packet for
  # Emma's card would never come).
  cat >"$WORK/kursdienst-$name.sh" <<SERVICE
#!/bin/sh
exec env DISPLAY=:$number KURSDIENST_STATE_DIR=$WORK/state-$name KURSDIENST_RUNTIME_DIR=$WORK/run-$name \\
  KURSDIENST_POWEROFF=$WORK/poweroff KURSDIENST_RESTART=$WORK/restart KURSDIENST_LOGOFF=$WORK/logoff \\
  KURSDIENST_CONSOLE_DEVICE=$WORK/no-console KURSDIENST_CONFIG=$WORK/state-$name/kursdienst.conf \\
  KURSDIENST_SESSION=service KURSDIENST_INTERFACES="${HARDWARE[$i]} ${ADDRESSES[$i]}" \\
  $BIN/kursdienst --bind ${ADDRESSES[$i]}
SERVICE
  chmod +x "$WORK/kursdienst-$name.sh"
  SERVICES[$i]="$WORK/kursdienst-$name.sh"
  ${SERVICES[$i]} >"$WORK/kursdienst-$name.log" 2>&1 &
  SERVICE_PIDS[$i]=$!
  PIDS+=($!)
  echo "demo: PC $((i + 1)) ($name) on ${ADDRESSES[$i]}, desktop ${DISPLAYS[$i]}"
done

# The teacher's console: eight seats in two rows, as in a small room.
# Releasing the internet is outside Saalwacht; a harmless stand-in runs while
# the room's internet would be released, and the console follows its name.
cp "$BIN/vnc_standin" "$WORK/internet-freigabe"
LEFTS=(136 272 640 776 136 272 640 776)
TOPS=(416 416 416 416 200 200 200 200)
{
  echo "[Raum]"
  for i in "${!NAMES[@]}"; do
    echo "rechnername$((i + 1))=${ADDRESSES[$i]}"
    echo "position_rechner$((i + 1))=${LEFTS[$i]},${TOPS[$i]}"
    echo "mac$((i + 1))=${HARDWARE[$i]}"
  done
  echo "[Befehle]"
  echo "Server_starten_befehl=$BIN/saalwacht-stream"
  echo "Server_starten_parameter=--display TEACHER --listen 5950"
  # Only for an open PC: a secured one gets the teacher's screen through its channel.
  echo "Lehrermonitor_an_Schuelermonitor_schicken_befehl=$PWD/packaging/linux/saalwacht-connect"
  echo "Lehrermonitor_an_Schuelermonitor_schicken_parameter=TEACHER"
  echo "Schuelermonitor_holen_befehl=$PWD/packaging/linux/saalwacht-vncviewer"
  echo "Schuelermonitor_holen_parameter=-ViewOnly -Shared"
  echo "Schuelermonitor_holenfernsteuern_parameter=-Shared"
  echo "Schuelermonitor_holen_port=5900"
  echo "Skalierung_klein="
  echo "Skalierung_mittel="
  echo "Skalierung_gross="
  echo "[Internetfreigabe]"
  echo "Internetfreigabebefehl=$WORK/internet-freigabe"
  echo "Internetsperrbefehl=internet-freigabe"
  echo "[Einstellungen]"
  echo "Raumbezeichnung=Demo-Klassenraum"
  echo "Miniaturbilder=anzeigen"
  echo "Groesse_der_Miniaturbilder=12"
  echo "Einschalten_Ziele=127.0.0.1"
  echo "Einschalten_Port=$WAKE_PORT"
  echo "Einschalten_Wartezeit=60"
} >"$HOME_DIR/saalwacht.ini"
build/console/make_picture_store "$HOME_DIR/saalwacht.bmp" demo1234

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  sed -i "s|TEACHER|$DISPLAY|g" "$HOME_DIR/saalwacht.ini"
  echo "demo: the console opens on $DISPLAY; the remote password is demo1234. Close it to end the demo."
  echo "demo: the student desktops are ${DISPLAYS[*]} (e.g. DISPLAY=${DISPLAYS[0]} xwd -root | xwud)."
  SAALWACHT_HOME="$HOME_DIR" "$BIN/saalwacht"
  exit 0
fi

start_xvfb 1024x720
TEACHER=$XVFB_DISPLAY
sed -i "s|TEACHER|$TEACHER|g" "$HOME_DIR/saalwacht.ini"
SAALWACHT_HOME="$HOME_DIR" DISPLAY="$TEACHER" XDG_RUNTIME_DIR="$WORK" "$BIN/saalwacht" >"$WORK/console.log" 2>&1 &
CONSOLE_PID=$!
export DISPLAY=$TEACHER
CONSOLE_WINDOW=$(xdotool search --sync --onlyvisible --name '^Saalwacht( |$)' | head -1)
echo "demo: the console runs on $TEACHER"
sleep 8  # the seat walk finds the eight PCs and shows their screens

snapshot() {  # title file
  sleep 2
  import -window root -crop 1007x711+0+0 +repage "$WORK/teacher.png"
  local parts=()
  for i in "${!NAMES[@]}"; do
    if [ "$i" = "${SWITCHED_OFF:-}" ]; then
      # Its desktop stays up on this machine; a PC that is off shows nothing.
      convert -size 1024x768 xc:black "$WORK/shot-$i.png"
      parts+=(-label "PC $((i + 1)) – ${NAMES[$i]} (aus)" "$WORK/shot-$i.png")
      continue
    fi
    import -display "${DISPLAYS[$i]}" -window root "$WORK/shot-$i.png"
    parts+=(-label "PC $((i + 1)) – ${NAMES[$i]}" "$WORK/shot-$i.png")
  done
  montage "${parts[@]}" -font DejaVu-Sans -pointsize 14 -tile 4x2 -geometry 240x180+6+6 "$WORK/students.png"
  convert "$WORK/teacher.png" -background white -gravity center "$WORK/students.png" -append \
    -gravity north -splice 0x44 -font DejaVu-Sans-Bold -pointsize 24 -annotate +0+8 "$1" "$OUT/$2.png"
  echo "demo: $1 -> $OUT/$2.png"
}

# Seat N's button on the screen: room plan at 8,80, the seat's panel inside it.
seat_menu() {  # seat, menu entry (0-based)
  local i=$(($1 - 1))
  xdotool mousemove $((8 + LEFTS[i] + 36)) $((80 + TOPS[i] + 40)) click 3
  sleep 0.5
  for _ in $(seq 0 "$2"); do xdotool key Down; done
  xdotool key Return
}
# The bar's seven buttons, 100 px apart; the German action list is wide
# enough to push the first one next to the menu button.
bar_button() {  # place, 0 to 6
  xdotool mousemove $((47 + 100 * $1 + 49)) 40 click 1
}
dialog_click() {  # window name, x, y inside it
  local id
  id=$(xdotool search --sync --onlyvisible --name "$1" | head -1)
  eval "$(xdotool getwindowgeometry --shell "$id")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

# Waits (at most 60 s) until the teacher's server (port 5950) carries N
# PCs' viewers through their channels, then a moment for the loop to end.
wait_for_transfers() {  # N
  for _ in $(seq 120); do
    [ "$(ss -Htn state established '( sport = :5950 )' | wc -l)" -ge "$1" ] && break
    sleep 0.5
  done
  sleep 2
}

# Everything the console and the PCs say to each other during the tour, as
# anyone on the school network would see it.
CAPTURE_PID=
if command -v tcpdump >/dev/null; then
  filter=$(printf 'host %s or ' "${ADDRESSES[@]}")
  tcpdump -i lo -U -s 0 -w "$WORK/tour.pcap" "${filter% or }" 2>"$WORK/tcpdump.log" &
  CAPTURE_PID=$!
  PIDS+=($!)
  sleep 1
fi

snapshot "Der Unterricht beginnt: acht Schüler-PCs sind erreichbar" 1-start

seat_menu 1 4
snapshot "PC 1 (Anna) ist dunkelgeschaltet" 2-blank

bar_button 3
id=$(xdotool search --sync --onlyvisible --name 'Nachricht senden' | head -1)
xdotool windowfocus --sync "$id"
xdotool type --delay 15 "Liebe Klasse, bitte speichert eure Arbeit. Gleich ist Pause!"
dialog_click 'Nachricht senden' $((96 + 60)) $((280 + 16))
snapshot "Nachricht an alle" 3-message

seat_menu 2 7
sleep 2
snapshot "Screenshot von PC 2 (Ben)" 4-screenshot
dialog_click '^Screenshot ' $((820 / 2 + 115 + 65)) $((560 - 44 + 16))

bar_button 0
snapshot "Alle zurücksetzen: alle PCs sind wieder frei" 5-reset

bar_button 2
# One hand-over after the other, each once the server has taken the last.
wait_for_transfers 8
snapshot "Lehrermonitor an Alle: die Schüler sehen den Lehrerbildschirm" 6-teacher

bar_button 0
sleep 2
# Ben's screen to everyone, remote-controlled by the teacher.
seat_menu 2 2
wait_for_transfers 7
snapshot "Schülermonitor an Alle und fernsteuern: Bens Bildschirm für alle" 7-student

# The viewer of Ben's screen lies over the console: the teacher brings the
# console to the front, or the clicks would go to Ben's PC.
xdotool windowraise "$CONSOLE_WINDOW"
sleep 0.5
bar_button 0
sleep 2
bar_button 6
sleep 1
snapshot "Alle zurückgesetzt, Internet freigegeben" 8-internet

# Emma's PC is switched off: its service ends, its address stops answering
# (a firewall rule of the demo's own) and its network card waits for the
# magic packet; the PC then takes a few seconds to start.
if nft add table inet saalwacht-demo 2>/dev/null &&
  nft add chain inet saalwacht-demo out '{ type filter hook output priority 0; }' &&
  nft add rule inet saalwacht-demo out ip daddr "${ADDRESSES[4]}" drop; then
  kill "${SERVICE_PIDS[4]}"
  wait "${SERVICE_PIDS[4]}" 2>/dev/null || true
  "$BIN/wake_standin" 127.0.0.1 "$WAKE_PORT" "${HARDWARE[4]}" \
    sh -c "sleep 6; nft delete table inet saalwacht-demo; exec ${SERVICES[4]}" >>"$WORK/kursdienst-Emma.log" 2>&1 &
  PIDS+=($!)
  SWITCHED_OFF=4
  # The seat walk finds the PC gone within a round or two.
  sleep 6
  bar_button 5
  snapshot "Alle einschalten: Emmas PC war aus und startet" 9-power-on
  for _ in $(seq 60); do
    ss -Hltn "( sport = :4000 )" | grep -q "${ADDRESSES[4]}:4000" && break
    sleep 0.5
  done
  SWITCHED_OFF=
  sleep 4
  snapshot "Emmas PC ist wieder da" 10-back
else
  echo "demo: switching a PC off needs nft as root; the step 'Alle einschalten' is left out" >&2
fi

# The capture holds none of what the tour showed: no message text, no
# picture (JPEG), no VNC handshake, no H.264 of the teacher's screen (its
# sequence header's start code).
if [ -n "$CAPTURE_PID" ]; then
  kill "$CAPTURE_PID"
  wait "$CAPTURE_PID" 2>/dev/null || true
  found=
  LC_ALL=C grep -qa 'Liebe Klasse' "$WORK/tour.pcap" && found+=" the message text;"
  LC_ALL=C grep -qaP '\xFF\xD8\xFF\xE0..JFIF' "$WORK/tour.pcap" && found+=" a JPEG;"
  LC_ALL=C grep -qa 'RFB 00' "$WORK/tour.pcap" && found+=" a VNC handshake;"
  LC_ALL=C grep -qaP '\x00\x00\x01\x67' "$WORK/tour.pcap" && found+=" the teacher's screen as H.264;"
  size=$(stat -c %s "$WORK/tour.pcap")
  if [ -n "$found" ]; then
    echo "demo: the capture of the tour's traffic with the PCs holds in clear:$found" >&2
    cp "$WORK/tour.pcap" "$OUT/tour.pcap"
    exit 1
  fi
  echo "demo: the tour's traffic with the PCs ($size bytes captured) holds no message text, no JPEG, no VNC handshake and no H.264 in clear"
fi

# Closing the console returns every PC to normal.
kill "$CONSOLE_PID"
wait "$CONSOLE_PID" 2>/dev/null || true
CONSOLE_PID=
sleep 1
parts=()
for i in "${!NAMES[@]}"; do
  import -display "${DISPLAYS[$i]}" -window root "$WORK/shot-$i.png"
  parts+=(-label "PC $((i + 1)) – ${NAMES[$i]}" "$WORK/shot-$i.png")
done
montage "${parts[@]}" -font DejaVu-Sans -pointsize 14 -tile 4x2 -geometry 240x180+6+6 "$WORK/students.png"
convert "$WORK/students.png" -gravity north -background white -splice 0x40 -font DejaVu-Sans-Bold -pointsize 20 \
  -annotate +0+8 "Die Konsole ist beendet: alle PCs sind wieder frei, das Internet ist gesperrt" "$OUT/11-closed.png"
echo "demo: the console has closed -> $OUT/11-closed.png"
echo
echo "demo: done. The pictures of the tour are in $OUT"
ls -1 "$OUT"
