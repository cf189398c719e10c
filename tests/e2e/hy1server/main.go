// A first-generation Hysteria server on quic-go for the end-to-end tests,
// written from the wire format: ALPN "hysteria", QUIC datagrams on. The
// first stream of a connection carries the client hello (version 3, the two
// rates, the auth) and gets the server hello (OK when the auth is -auth,
// with -send and -recv as the rates). Every later stream opens with a
// request: TCP requests are dialled and relayed, UDP requests get a session
// id and a socket, and the session's UDP messages (reassembled from
// fragments) go to their destination; replies come back with their source,
// split into fragments above 1,100 bytes. With -obfs the datagrams are under
// XPlus, with -protocol wechat-video also behind the 13-byte header.
//
// With -ports it also listens on those UDP ports and answers from the socket
// and to the address the last datagram came from, as a port-hopping client
// needs; it prints "port <n>" and "client <port>" the first time a datagram
// arrives on a port of its own or from a port of the client's.
//
// It prints "ready" once it listens, "auth ok" or "auth refused" per hello,
// "tcp <host:port>", "udp <id>", "frag <msgid> <fragid>/<count>" per
// fragment it receives, and "closed <code> <reason>" when a client closes.
package main

import (
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	mrand "math/rand"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"peerkit"
)

var say = peerkit.Say

// The WeChat-video disguise: a 13-byte header with a sequence number in
// front of every datagram (XPlus, when asked for, lies beneath it).
type wechatConn struct {
	net.PacketConn
	sn uint32
	mu sync.Mutex
}

func (c *wechatConn) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= 13 {
			continue
		}
		return copy(p, buf[13:n]), addr, nil
	}
}

func (c *wechatConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	c.mu.Lock()
	sn := c.sn
	c.sn++
	c.mu.Unlock()
	b := []byte{0xa1, 0x08, 0, 0, 0, 0, 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}
	binary.BigEndian.PutUint32(b[2:], sn)
	if _, err := c.PacketConn.WriteTo(append(b, p...), addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// Several UDP sockets as one packet connection for a hopping client.
type hopPacket struct {
	b    []byte
	from *net.UDPAddr
	sock *net.UDPConn
}

type multiConn struct {
	socks    []*net.UDPConn
	in       chan hopPacket
	mu       sync.Mutex
	first    *net.UDPAddr
	last     *net.UDPAddr
	lastSock *net.UDPConn
	seen     map[string]bool
}

func newMultiConn(socks []*net.UDPConn) *multiConn {
	m := &multiConn{socks: socks, in: make(chan hopPacket, 1024), seen: map[string]bool{}}
	for _, s := range socks {
		go func(s *net.UDPConn) {
			for {
				buf := make([]byte, 65536)
				n, from, err := s.ReadFromUDP(buf)
				if err != nil {
					close(m.in)
					return
				}
				m.in <- hopPacket{buf[:n], from, s}
			}
		}(s)
	}
	return m
}

func (m *multiConn) ReadFrom(p []byte) (int, net.Addr, error) {
	pk, ok := <-m.in
	if !ok {
		return 0, nil, net.ErrClosed
	}
	m.mu.Lock()
	m.last, m.lastSock = pk.from, pk.sock
	if m.first == nil {
		m.first = pk.from
	}
	first := m.first
	for _, k := range []string{fmt.Sprintf("port %d", pk.sock.LocalAddr().(*net.UDPAddr).Port),
		fmt.Sprintf("client %d", pk.from.Port)} {
		if !m.seen[k] {
			m.seen[k] = true
			say("%s", k)
		}
	}
	m.mu.Unlock()
	// Every datagram reads as from the first client address seen, so that
	// QUIC keeps one connection whatever port the client moved to.
	return copy(p, pk.b), first, nil
}

func (m *multiConn) WriteTo(p []byte, _ net.Addr) (int, error) {
	m.mu.Lock()
	sock, to := m.lastSock, m.last
	m.mu.Unlock()
	if sock == nil {
		return len(p), nil
	}
	return sock.WriteTo(p, to)
}

func (m *multiConn) Close() error {
	for _, s := range m.socks {
		s.Close()
	}
	return nil
}
func (m *multiConn) LocalAddr() net.Addr                { return m.socks[0].LocalAddr() }
func (m *multiConn) SetDeadline(t time.Time) error      { return nil }
func (m *multiConn) SetReadDeadline(t time.Time) error  { return nil }
func (m *multiConn) SetWriteDeadline(t time.Time) error { return nil }

// ---------------------------------------------------------------- wire

type udpMessage struct {
	session   uint32
	host      string
	port      uint16
	msgID     uint16
	fragID    uint8
	fragCount uint8
	data      []byte
}

func (m *udpMessage) pack() []byte {
	b := make([]byte, 0, 14+len(m.host)+len(m.data))
	b = binary.BigEndian.AppendUint32(b, m.session)
	b = binary.BigEndian.AppendUint16(b, uint16(len(m.host)))
	b = append(b, m.host...)
	b = binary.BigEndian.AppendUint16(b, m.port)
	b = binary.BigEndian.AppendUint16(b, m.msgID)
	b = append(b, m.fragID, m.fragCount)
	b = binary.BigEndian.AppendUint16(b, uint16(len(m.data)))
	return append(b, m.data...)
}

func unpack(b []byte) (*udpMessage, error) {
	bad := errors.New("short message")
	if len(b) < 6 {
		return nil, bad
	}
	m := &udpMessage{session: binary.BigEndian.Uint32(b)}
	h := int(binary.BigEndian.Uint16(b[4:]))
	b = b[6:]
	if len(b) < h+8 {
		return nil, bad
	}
	m.host = string(b[:h])
	b = b[h:]
	m.port = binary.BigEndian.Uint16(b)
	m.msgID = binary.BigEndian.Uint16(b[2:])
	m.fragID, m.fragCount = b[4], b[5]
	n := int(binary.BigEndian.Uint16(b[6:]))
	if len(b)-8 != n {
		return nil, errors.New("invalid data length")
	}
	m.data = b[8:]
	return m, nil
}

// One message at a time, as the client's reassembly works.
type defragger struct {
	msgID uint16
	frags [][]byte
	count int
}

func (d *defragger) feed(m *udpMessage) *udpMessage {
	if m.fragCount <= 1 {
		return m
	}
	if m.fragID >= m.fragCount {
		return nil
	}
	if m.msgID != d.msgID || len(d.frags) != int(m.fragCount) {
		d.msgID, d.frags, d.count = m.msgID, make([][]byte, m.fragCount), 0
	}
	if d.frags[m.fragID] != nil {
		return nil
	}
	d.frags[m.fragID] = append([]byte{}, m.data...)
	d.count++
	if d.count < len(d.frags) {
		return nil
	}
	whole := *m
	whole.data = nil
	for _, f := range d.frags {
		whole.data = append(whole.data, f...)
	}
	whole.fragID, whole.fragCount = 0, 1
	d.frags = nil
	return &whole
}

func readText(r io.Reader) (string, error) {
	var n [2]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		return "", err
	}
	b := make([]byte, binary.BigEndian.Uint16(n[:]))
	_, err := io.ReadFull(r, b)
	return string(b), err
}

func response(ok bool, id uint32, msg string) []byte {
	b := []byte{0}
	if ok {
		b[0] = 1
	}
	b = binary.BigEndian.AppendUint32(b, id)
	b = binary.BigEndian.AppendUint16(b, uint16(len(msg)))
	return append(b, msg...)
}

// ---------------------------------------------------------------- server

type session struct {
	id   uint32
	sock *net.UDPConn
}

type server struct {
	auth       string
	send, recv uint64
}

func (s *server) serve(conn quic.Connection) {
	ctl, err := conn.AcceptStream(context.Background())
	if err != nil {
		return
	}
	var head [17]byte
	if _, err := io.ReadFull(ctl, head[:]); err != nil || head[0] != 3 {
		conn.CloseWithError(1, "protocol error")
		return
	}
	auth, err := readText(ctl)
	if err != nil {
		return
	}
	ok := auth == s.auth
	msg := "welcome"
	if !ok {
		msg = "wrong password"
	}
	hello := []byte{0}
	if ok {
		hello[0] = 1
	}
	hello = binary.BigEndian.AppendUint64(hello, s.send)
	hello = binary.BigEndian.AppendUint64(hello, s.recv)
	hello = binary.BigEndian.AppendUint16(hello, uint16(len(msg)))
	ctl.Write(append(hello, msg...))
	if ok {
		say("auth ok")
	} else {
		say("auth refused")
	}
	var mu sync.Mutex
	sessions := map[uint32]*session{}
	var next uint32 = 1
	if ok {
		go s.datagrams(conn, &mu, sessions)
	}
	for {
		st, err := conn.AcceptStream(context.Background())
		if err != nil {
			var ae *quic.ApplicationError
			if errors.As(err, &ae) && ae.Remote {
				say("closed %d %s", ae.ErrorCode, ae.ErrorMessage)
			}
			return
		}
		if !ok {
			st.CancelRead(0)
			st.Close()
			continue
		}
		go func(st quic.Stream) {
			var kind [1]byte
			if _, err := io.ReadFull(st, kind[:]); err != nil {
				return
			}
			host, err := readText(st)
			if err != nil {
				return
			}
			var p [2]byte
			if _, err := io.ReadFull(st, p[:]); err != nil {
				return
			}
			port := binary.BigEndian.Uint16(p[:])
			if kind[0] == 1 {
				mu.Lock()
				id := next
				next++
				sock, err := net.ListenUDP("udp", nil)
				if err != nil {
					mu.Unlock()
					st.Write(response(false, 0, err.Error()))
					st.Close()
					return
				}
				sess := &session{id: id, sock: sock}
				sessions[id] = sess
				mu.Unlock()
				say("udp %d", id)
				st.Write(response(true, id, ""))
				go s.replies(conn, sess)
				io.Copy(io.Discard, st)
				sock.Close()
				return
			}
			addr := net.JoinHostPort(host, strconv.Itoa(int(port)))
			say("tcp %s", addr)
			c, err := net.DialTimeout("tcp", addr, 5*time.Second)
			if err != nil {
				st.Write(response(false, 0, err.Error()))
				st.Close()
				return
			}
			st.Write(response(true, 0, ""))
			go func() {
				if _, err := io.Copy(c, st); err != nil {
					say("upload ended: %v", err)
				}
				c.(*net.TCPConn).CloseWrite()
			}()
			io.Copy(st, c)
			st.Close()
			c.Close()
		}(st)
	}
}

func (s *server) datagrams(conn quic.Connection, mu *sync.Mutex, sessions map[uint32]*session) {
	var d defragger
	for {
		b, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := unpack(b)
		if err != nil {
			continue
		}
		if m.fragCount > 1 {
			say("frag %d %d/%d", m.msgID, m.fragID, m.fragCount)
		}
		whole := d.feed(m)
		if whole == nil {
			continue
		}
		mu.Lock()
		sess := sessions[whole.session]
		mu.Unlock()
		if sess == nil {
			continue
		}
		to, err := net.ResolveUDPAddr("udp", net.JoinHostPort(whole.host, strconv.Itoa(int(whole.port))))
		if err != nil {
			continue
		}
		sess.sock.WriteTo(whole.data, to)
	}
}

func (s *server) replies(conn quic.Connection, sess *session) {
	buf := make([]byte, 65536)
	for {
		n, from, err := sess.sock.ReadFromUDP(buf)
		if err != nil {
			return
		}
		m := udpMessage{session: sess.id, host: from.IP.String(), port: uint16(from.Port), fragCount: 1,
			data: buf[:n]}
		const room = 1100
		if len(m.data) <= room {
			conn.SendMessage(m.pack())
			continue
		}
		count := (len(m.data) + room - 1) / room
		m.msgID = uint16(1 + mrand.Intn(65535))
		data := m.data
		for i := 0; i < count; i++ {
			f := m
			f.fragID, f.fragCount = uint8(i), uint8(count)
			end := (i + 1) * room
			if end > len(data) {
				end = len(data)
			}
			f.data = data[i*room : end]
			conn.SendMessage(f.pack())
		}
	}
}

func main() {
	listen := flag.String("l", "127.0.0.1:0", "UDP address")
	auth := flag.String("auth", "", "the auth the hello must carry")
	obfs := flag.String("obfs", "", "XPlus key")
	protocol := flag.String("protocol", "udp", "udp or wechat-video")
	send := flag.Uint64("send", 12_500_000, "the hello's send rate")
	recv := flag.Uint64("recv", 12_500_000, "the hello's receive rate")
	ports := flag.String("ports", "", "more UDP ports, comma-separated, for a hopping client")
	flag.Parse()
	addr, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		panic(err)
	}
	udp, err := net.ListenUDP("udp", addr)
	if err != nil {
		panic(err)
	}
	var pc net.PacketConn = udp
	if *ports != "" {
		socks := []*net.UDPConn{udp}
		for _, p := range strings.Split(*ports, ",") {
			n, _ := strconv.Atoi(p)
			s, err := net.ListenUDP("udp", &net.UDPAddr{IP: addr.IP, Port: n})
			if err != nil {
				panic(err)
			}
			socks = append(socks, s)
		}
		pc = newMultiConn(socks)
	}
	if *protocol == "wechat-video" {
		pc = &wechatConn{PacketConn: pc}
	}
	if *obfs != "" {
		pc = peerkit.NewXPlus(pc, []byte(*obfs))
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{peerkit.Certificate()}, NextProtos: []string{"hysteria"}}
	l, err := quic.Listen(pc, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		panic(err)
	}
	s := &server{auth: *auth, send: *send, recv: *recv}
	say("ready")
	for {
		conn, err := l.Accept(context.Background())
		if err != nil {
			return
		}
		go s.serve(conn)
	}
}
