// A Hysteria 2 server on quic-go for the end-to-end tests, written from the
// published wire protocol: POST /auth with authority "hysteria" answered by
// status 233 (every other request, and a wrong password, gets 404), proxy
// streams recognised by the HTTP/3 stream hook after a successful login
// (type 0x401, address, padding; answered with status 0 "Connected"), and
// UDP messages in QUIC datagrams with fragment reassembly, relayed to the
// real destination and answered with the reply's source. With -obfs the
// datagrams are under Salamander. It prints "ready" once it listens, "auth
// ok" or "auth refused" per login attempt, "tcp <address>" per proxy stream
// and "udp <address>" per UDP session.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"io"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"peerkit"
)

var (
	mu     sync.Mutex
	authed = map[string]bool{} // remote address -> logged in
	say    = peerkit.Say
)

func isAuthed(addr net.Addr) bool {
	mu.Lock()
	defer mu.Unlock()
	return authed[addr.String()]
}

func serveTCP(str quic.Stream) {
	defer str.Close()
	r := bufio.NewReader(str)
	n, err := quicvarint.Read(r)
	if err != nil || n == 0 || n > 2048 {
		return
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(r, addr); err != nil {
		return
	}
	pad, err := quicvarint.Read(r)
	if err != nil || pad > 4096 {
		return
	}
	if _, err := io.CopyN(io.Discard, r, int64(pad)); err != nil {
		return
	}
	say("tcp %s", addr)
	up, err := net.Dial("tcp", string(addr))
	resp := []byte{0}
	msg := "Connected"
	if err != nil {
		resp[0] = 1
		msg = err.Error()
	}
	resp = appendVarint(resp, uint64(len(msg)))
	resp = append(resp, msg...)
	resp = appendVarint(resp, 0)
	if _, werr := str.Write(resp); werr != nil || err != nil {
		return
	}
	defer up.Close()
	go func() {
		io.Copy(up, r)
		up.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(str, up)
}

type udpSession struct {
	sock      net.PacketConn
	packetID  uint16
	count     uint8
	fragments map[uint8][]byte
}

func encodeUDP(id uint32, addr string, payload []byte) []byte {
	b := make([]byte, 8)
	binary.BigEndian.PutUint32(b, id)
	b[7] = 1
	b = appendVarint(b, uint64(len(addr)))
	b = append(b, addr...)
	return append(b, payload...)
}

func serveDatagrams(conn quic.Connection) {
	sessions := map[uint32]*udpSession{}
	for {
		msg, err := conn.ReceiveMessage()
		if err != nil {
			say("closed: %v", err)
			for _, s := range sessions {
				s.sock.Close()
			}
			return
		}
		if !isAuthed(conn.RemoteAddr()) || len(msg) < 9 {
			continue
		}
		id := binary.BigEndian.Uint32(msg)
		pid := binary.BigEndian.Uint16(msg[4:])
		fid, fcount := msg[6], msg[7]
		r := bufio.NewReader(bytesReader(msg[8:]))
		n, err := quicvarint.Read(r)
		if err != nil || n == 0 || n > 2048 {
			continue
		}
		head := 8 + int(quicvarint.Len(n)) + int(n)
		if len(msg) <= head {
			continue
		}
		addr := string(msg[8+int(quicvarint.Len(n)) : head])
		payload := msg[head:]
		s := sessions[id]
		if s == nil {
			sock, err := net.ListenPacket("udp", "127.0.0.1:0")
			if err != nil {
				continue
			}
			s = &udpSession{sock: sock}
			sessions[id] = s
			say("udp %s", addr)
			go func(id uint32, sock net.PacketConn) {
				buf := make([]byte, 65535)
				for {
					n, from, err := sock.ReadFrom(buf)
					if err != nil {
						return
					}
					if err := sendUDP(conn, id, from.String(), buf[:n]); err != nil {
						say("udp send: %v", err)
					}
				}
			}(id, sock)
		}
		if fcount > 1 {
			if fid >= fcount {
				continue
			}
			if s.fragments == nil || s.packetID != pid || s.count != fcount {
				s.fragments, s.packetID, s.count = map[uint8][]byte{}, pid, fcount
			}
			s.fragments[fid] = append([]byte{}, payload...)
			if len(s.fragments) < int(fcount) {
				continue
			}
			payload = nil
			for i := uint8(0); i < fcount; i++ {
				payload = append(payload, s.fragments[i]...)
			}
			s.fragments = nil
		}
		dst, err := net.ResolveUDPAddr("udp", addr)
		if err != nil {
			continue
		}
		s.sock.WriteTo(payload, dst)
	}
}

// sendUDP fragments when a message does not fit the datagram limit.
func sendUDP(conn quic.Connection, id uint32, addr string, payload []byte) error {
	whole := encodeUDP(id, addr, payload)
	if len(whole) <= 1200 {
		return conn.SendMessage(whole)
	}
	head := len(encodeUDP(id, addr, nil))
	per := 1200 - head
	count := (len(payload) + per - 1) / per
	if count > 255 {
		return errors.New("too large")
	}
	pid := uint16(1 + time.Now().UnixNano()%65535)
	for i := 0; i < count; i++ {
		end := (i + 1) * per
		if end > len(payload) {
			end = len(payload)
		}
		f := encodeUDP(id, addr, payload[i*per:end])
		binary.BigEndian.PutUint16(f[4:], pid)
		f[6], f[7] = byte(i), byte(count)
		if err := conn.SendMessage(f); err != nil {
			return err
		}
	}
	return nil
}

func appendVarint(b []byte, v uint64) []byte {
	var buf bytes.Buffer
	quicvarint.Write(&buf, v)
	return append(b, buf.Bytes()...)
}

type byteSlice struct {
	b []byte
	i int
}

func (r *byteSlice) Read(p []byte) (int, error) {
	if r.i >= len(r.b) {
		return 0, io.EOF
	}
	n := copy(p, r.b[r.i:])
	r.i += n
	return n, nil
}

func bytesReader(b []byte) io.Reader { return &byteSlice{b: b} }

func main() {
	listen := flag.String("l", "127.0.0.1:0", "UDP address")
	password := flag.String("p", "", "password")
	obfs := flag.String("obfs", "", "Salamander password")
	rx := flag.Uint64("rx", 0, "receive rate announced, bytes per second")
	flag.Parse()

	tc := http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{peerkit.Certificate()}})
	udp, err := net.ListenPacket("udp", *listen)
	if err != nil {
		panic(err)
	}
	var pc net.PacketConn = udp
	if *obfs != "" {
		pc = peerkit.NewSalamander(udp, []byte(*obfs))
	}
	ln, err := quic.ListenEarly(pc, tc, &quic.Config{MaxIdleTimeout: 30 * time.Second, EnableDatagrams: true})
	if err != nil {
		panic(err)
	}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodPost && r.Host == "hysteria" && r.URL.Path == "/auth" {
			if r.Header.Get("Hysteria-Auth") == *password {
				mu.Lock()
				authed[r.RemoteAddr] = true
				mu.Unlock()
				say("auth ok cc-rx=%s", r.Header.Get("Hysteria-CC-RX"))
				w.Header().Set("Hysteria-UDP", "true")
				w.Header().Set("Hysteria-CC-RX", strconv.FormatUint(*rx, 10))
				w.Header().Set("Hysteria-Padding", "pad")
				w.WriteHeader(233)
				return
			}
			say("auth refused")
		}
		http.NotFound(w, r)
	})
	srv := &http3.Server{
		Handler: handler,
		StreamHijacker: func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
			if err != nil || ft != 0x401 || !isAuthed(conn.RemoteAddr()) {
				return false, nil
			}
			go serveTCP(str)
			return true, nil
		},
	}
	say("ready %s", udp.LocalAddr())
	srv.ServeListener(acceptTap{ln})
}

// acceptTap starts the datagram loop of every connection it hands to HTTP/3.
type acceptTap struct {
	quic.EarlyListener
}

func (t acceptTap) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := t.EarlyListener.Accept(ctx)
	if err == nil {
		go serveDatagrams(c)
	}
	return c, err
}
