// A TUIC version 5 server written from the published protocol on quic-go,
// for the interop test: authentication by keying material exported under
// the UUID with the password as context, TCP CONNECT on bidirectional
// streams, UDP packets in QUIC datagrams (fragmented and reassembled) or
// on unidirectional streams. It prints "auth ok" or "auth failed" per
// connection.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const (
	cmdAuth       = 0
	cmdConnect    = 1
	cmdPacket     = 2
	cmdDissociate = 3
	cmdHeartbeat  = 4
	pieceSize     = 1000
)

var users = map[[16]byte]string{}

func readAddr(r io.Reader) (string, error) {
	var t [1]byte
	if _, err := io.ReadFull(r, t[:]); err != nil {
		return "", err
	}
	var host string
	switch t[0] {
	case 0:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 2:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 0xff:
		return "", nil
	default:
		return "", fmt.Errorf("address type %d", t[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, fmt.Sprint(binary.BigEndian.Uint16(p[:]))), nil
}

func writeAddr(w *bytes.Buffer, a *net.UDPAddr) {
	if ip4 := a.IP.To4(); ip4 != nil {
		w.WriteByte(1)
		w.Write(ip4)
	} else {
		w.WriteByte(2)
		w.Write(a.IP.To16())
	}
	binary.Write(w, binary.BigEndian, uint16(a.Port))
}

type packet struct {
	assoc, id         uint16
	total, index      byte
	addr              string
	data              []byte
}

func readPacket(r io.Reader) (*packet, error) {
	var h [8]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return nil, err
	}
	p := &packet{assoc: binary.BigEndian.Uint16(h[0:]), id: binary.BigEndian.Uint16(h[2:]), total: h[4], index: h[5]}
	size := binary.BigEndian.Uint16(h[6:])
	addr, err := readAddr(r)
	if err != nil {
		return nil, err
	}
	p.addr = addr
	p.data = make([]byte, size)
	_, err = io.ReadFull(r, p.data)
	return p, err
}

type conn struct {
	q      quic.Connection
	authed chan struct{}
	ok     bool
	once   sync.Once
	mu     sync.Mutex
	frags  map[uint16][]*packet
	socks  map[uint16]*net.UDPConn
}

func (c *conn) decide(ok bool) {
	c.once.Do(func() {
		c.ok = ok
		if ok {
			fmt.Println("auth ok")
		} else {
			fmt.Println("auth failed")
			c.q.CloseWithError(0xfffffff1, "AuthenticationFailed")
		}
		close(c.authed)
	})
}

func (c *conn) authenticate(r io.Reader) {
	var b [48]byte
	if _, err := io.ReadFull(r, b[:]); err != nil {
		return
	}
	var uuid [16]byte
	copy(uuid[:], b[:16])
	password, known := users[uuid]
	if !known {
		c.decide(false)
		return
	}
	st := c.q.ConnectionState().TLS
	want, err := st.ExportKeyingMaterial(string(uuid[:]), []byte(password), 32)
	c.decide(err == nil && bytes.Equal(want, b[16:]))
}

// The reassembled packet goes out over a UDP socket of its association;
// each answer comes back in the mode the request came in.
func (c *conn) onPacket(p *packet, viaStream bool) {
	<-c.authed
	if !c.ok {
		return
	}
	if p.total > 1 {
		c.mu.Lock()
		set := c.frags[p.id]
		if len(set) != int(p.total) {
			set = make([]*packet, p.total)
		}
		if int(p.index) < len(set) {
			set[p.index] = p
		}
		c.frags[p.id] = set
		whole := true
		for _, f := range set {
			whole = whole && f != nil
		}
		if !whole {
			c.mu.Unlock()
			return
		}
		delete(c.frags, p.id)
		c.mu.Unlock()
		all := &packet{assoc: p.assoc, id: p.id, total: 1, addr: set[0].addr}
		for _, f := range set {
			all.data = append(all.data, f.data...)
		}
		p = all
	}
	c.mu.Lock()
	s := c.socks[p.assoc]
	if s == nil {
		var err error
		s, err = net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
		if err != nil {
			c.mu.Unlock()
			return
		}
		c.socks[p.assoc] = s
		go c.answers(p.assoc, s, viaStream)
	}
	c.mu.Unlock()
	to, err := net.ResolveUDPAddr("udp", p.addr)
	if err == nil {
		s.WriteToUDP(p.data, to)
	}
}

func (c *conn) answers(assoc uint16, s *net.UDPConn, viaStream bool) {
	buf := make([]byte, 65535)
	var id uint16
	for {
		n, from, err := s.ReadFromUDP(buf)
		if err != nil {
			return
		}
		id++
		data := buf[:n]
		if viaStream {
			var w bytes.Buffer
			w.Write([]byte{5, cmdPacket})
			binary.Write(&w, binary.BigEndian, []uint16{assoc, id})
			w.Write([]byte{1, 0})
			binary.Write(&w, binary.BigEndian, uint16(n))
			writeAddr(&w, from)
			w.Write(data)
			if us, err := c.q.OpenUniStream(); err == nil {
				us.Write(w.Bytes())
				us.Close()
			}
			continue
		}
		total := (n + pieceSize - 1) / pieceSize
		for i := 0; i < total; i++ {
			piece := data[i*pieceSize:]
			if len(piece) > pieceSize {
				piece = piece[:pieceSize]
			}
			var w bytes.Buffer
			w.Write([]byte{5, cmdPacket})
			binary.Write(&w, binary.BigEndian, []uint16{assoc, id})
			w.Write([]byte{byte(total), byte(i)})
			binary.Write(&w, binary.BigEndian, uint16(len(piece)))
			if i == 0 {
				writeAddr(&w, from)
			} else {
				w.WriteByte(0xff)
			}
			w.Write(piece)
			c.q.SendMessage(w.Bytes())
		}
	}
}

func (c *conn) connect(s quic.Stream) {
	defer s.Close()
	var h [2]byte
	if _, err := io.ReadFull(s, h[:]); err != nil || h[0] != 5 || h[1] != cmdConnect {
		return
	}
	addr, err := readAddr(s)
	if err != nil {
		return
	}
	<-c.authed
	if !c.ok {
		return
	}
	up, err := net.Dial("tcp", addr)
	if err != nil {
		return
	}
	defer up.Close()
	go func() {
		io.Copy(up, s)
		up.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(s, up)
}

func serve(q quic.Connection) {
	c := &conn{q: q, authed: make(chan struct{}), frags: map[uint16][]*packet{}, socks: map[uint16]*net.UDPConn{}}
	defer func() {
		c.mu.Lock()
		for _, s := range c.socks {
			s.Close()
		}
		c.mu.Unlock()
	}()
	go func() {
		for {
			s, err := q.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			go func() {
				var h [2]byte
				if _, err := io.ReadFull(s, h[:]); err != nil || h[0] != 5 {
					return
				}
				switch h[1] {
				case cmdAuth:
					c.authenticate(s)
				case cmdPacket:
					if p, err := readPacket(s); err == nil {
						c.onPacket(p, true)
					}
				}
			}()
		}
	}()
	go func() {
		for {
			m, err := q.ReceiveMessage()
			if err != nil {
				return
			}
			if len(m) < 2 || m[0] != 5 || m[1] != cmdPacket {
				continue
			}
			if p, err := readPacket(bytes.NewReader(m[2:])); err == nil {
				go c.onPacket(p, false)
			}
		}
	}()
	for {
		s, err := q.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go c.connect(s)
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	user := flag.String("user", "", "uuid:password")
	flag.Parse()
	parts := strings.SplitN(*user, ":", 2)
	raw, err := hex.DecodeString(strings.ReplaceAll(parts[0], "-", ""))
	if err != nil || len(raw) != 16 || len(parts) != 2 {
		fmt.Fprintln(os.Stderr, "bad -user")
		os.Exit(2)
	}
	var id [16]byte
	copy(id[:], raw)
	users[id] = parts[1]
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	tc := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h3"}}
	l, err := quic.ListenAddr(*addr, tc, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	// The test waits for this line and takes the port from it (-addr may
	// name port 0).
	fmt.Println("listening", l.Addr())
	for {
		q, err := l.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(q)
	}
}
