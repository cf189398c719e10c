// A CONNECT-IP server (RFC 9484) for the e2e suite, on quic-go 0.29's
// HTTP/3 server (extended CONNECT with the service's protocol name, HTTP
// datagrams with context ID 0) and Go's HTTP/2 server (a CONNECT whose
// bodies carry DATAGRAM capsules without a context ID). IP packets go to and
// come from a TUN device; the test gives it addresses and runs the origins
// behind it.
//
//	masqueserver -listen ADDR:PORT -cert C -key K -tun NAME -client-pub B64
//	    -assign PREFIX -route START-END ... -log FILE
//
// A client whose certificate does not carry the -client-pub key is answered
// 403. SIGUSR1 ends every open tunnel (its stream, not the connection). The
// log file gets one line per tunnel ("tunnel h3" / "tunnel h2") and, at
// every change, "outside N": the packets that arrived for addresses outside
// the advertised routes.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"unsafe"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, ",") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

var (
	listen    = flag.String("listen", "", "address")
	certFile  = flag.String("cert", "", "certificate")
	keyFile   = flag.String("key", "", "key")
	tunName   = flag.String("tun", "", "TUN device")
	clientPub = flag.String("client-pub", "", "the client's public key, PKIX DER in base64")
	logFile   = flag.String("log", "", "log file")
	assigns   multiFlag
	routes    multiFlag
)

type sink func(pkt []byte)

var (
	mu       sync.Mutex
	bySource = map[string]sink{} // the tunnel that last sent from an address
	closers  = map[int]func(){}
	nextID   int
	outside  int
	logOut   *os.File
	ranges   [][2]net.IP
	tunFile  *os.File
)

func logf(f string, a ...interface{}) {
	mu.Lock()
	defer mu.Unlock()
	fmt.Fprintf(logOut, f+"\n", a...)
	logOut.Sync()
}

func fail(f string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, f+"\n", a...)
	os.Exit(1)
}

func openTun(name string) *os.File {
	fd, err := syscall.Open("/dev/net/tun", syscall.O_RDWR, 0)
	if err != nil {
		fail("tun: %v", err)
	}
	var ifr [40]byte
	copy(ifr[:16], name)
	binary.LittleEndian.PutUint16(ifr[16:], 0x0001|0x1000) // IFF_TUN | IFF_NO_PI
	if _, _, e := syscall.Syscall(syscall.SYS_IOCTL, uintptr(fd), 0x400454ca, uintptr(unsafe.Pointer(&ifr[0]))); e != 0 {
		fail("TUNSETIFF: %v", e)
	}
	return os.NewFile(uintptr(fd), name)
}

func capsule(t uint64, v []byte) []byte {
	b := &bytes.Buffer{}
	quicvarint.Write(b, t)
	quicvarint.Write(b, uint64(len(v)))
	b.Write(v)
	return b.Bytes()
}

func ipBytes(ip net.IP) []byte {
	if v4 := ip.To4(); v4 != nil {
		return append([]byte{4}, v4...)
	}
	return append([]byte{6}, ip.To16()...)
}

// ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT as the flags give them.
func controls() []byte {
	out := []byte{}
	if len(assigns) > 0 {
		v := []byte{}
		for _, a := range assigns {
			ip, n, err := net.ParseCIDR(a)
			if err != nil {
				fail("assign %q: %v", a, err)
			}
			ones, _ := n.Mask.Size()
			v = append(v, 0) // request ID 0: unsolicited
			v = append(v, ipBytes(ip)...)
			v = append(v, byte(ones))
		}
		out = append(out, capsule(1, v)...)
	}
	if len(ranges) > 0 {
		v := []byte{}
		for _, r := range ranges {
			v = append(v, ipBytes(r[0])...)
			v = append(v, ipBytes(r[1])[1:]...)
			v = append(v, 0)
		}
		out = append(out, capsule(3, v)...)
	}
	return out
}

func routed(dst net.IP) bool {
	if len(ranges) == 0 {
		return true
	}
	for _, r := range ranges {
		if (dst.To4() == nil) != (r[0].To4() == nil) {
			continue
		}
		if bytes.Compare(dst.To16(), r[0].To16()) >= 0 && bytes.Compare(dst.To16(), r[1].To16()) <= 0 {
			return true
		}
	}
	return false
}

// A packet from a tunnel: noted by its source, then into the TUN device.
func fromTunnel(pkt []byte, s sink) {
	if len(pkt) < 20 {
		return
	}
	var src, dst net.IP
	switch pkt[0] >> 4 {
	case 4:
		src, dst = net.IP(pkt[12:16]), net.IP(pkt[16:20])
	case 6:
		if len(pkt) < 40 {
			return
		}
		src, dst = net.IP(pkt[8:24]), net.IP(pkt[24:40])
	default:
		return
	}
	if !routed(dst) {
		mu.Lock()
		outside++
		n := outside
		mu.Unlock()
		logf("outside %d", n)
		return
	}
	mu.Lock()
	bySource[src.String()] = s
	mu.Unlock()
	tunFile.Write(pkt)
}

func tunReader() {
	buf := make([]byte, 65536)
	for {
		n, err := tunFile.Read(buf)
		if err != nil {
			return
		}
		pkt := append([]byte(nil), buf[:n]...)
		var dst net.IP
		switch {
		case n >= 20 && pkt[0]>>4 == 4:
			dst = net.IP(pkt[16:20])
		case n >= 40 && pkt[0]>>4 == 6:
			dst = net.IP(pkt[24:40])
		default:
			continue
		}
		mu.Lock()
		s := bySource[dst.String()]
		mu.Unlock()
		if s != nil {
			s(pkt)
		}
	}
}

func register(closer func()) int {
	mu.Lock()
	defer mu.Unlock()
	nextID++
	closers[nextID] = closer
	return nextID
}

func unregister(id int) {
	mu.Lock()
	defer mu.Unlock()
	delete(closers, id)
}

func clientAllowed(certs []*x509.Certificate) bool {
	if len(certs) == 0 {
		return false
	}
	der, err := x509.MarshalPKIXPublicKey(certs[0].PublicKey)
	return err == nil && base64.StdEncoding.EncodeToString(der) == *clientPub
}

// Capsules from a body until it ends; DATAGRAM values go to `packet`.
func readCapsules(r io.Reader, packet func([]byte)) {
	br := bufio.NewReader(r)
	for {
		t, err := quicvarint.Read(br)
		if err != nil {
			return
		}
		l, err := quicvarint.Read(br)
		if err != nil || l > 1<<16 {
			return
		}
		v := make([]byte, l)
		if _, err := io.ReadFull(br, v); err != nil {
			return
		}
		if t == 0 {
			packet(v)
		}
	}
}

// The largest IP packet sent in one datagram. quic-go 0.29 takes DATAGRAM
// frames up to 1,220 bytes but fails to pack one its packets have no room
// for yet (before its path MTU search grew them), and then ends the whole
// connection; IPv4 above this size leaves in fragments, as a router on a
// smaller link would cut it.
const maxDatagramPacket = 1200

// fragmentV4 cuts an IPv4 packet (a header without options) into pieces of
// at most max bytes; other packets come back as they are.
func fragmentV4(pkt []byte, max int) [][]byte {
	if len(pkt) <= max || len(pkt) < 20 || pkt[0] != 0x45 {
		return [][]byte{pkt}
	}
	flags := binary.BigEndian.Uint16(pkt[6:])
	base := int(flags&0x1fff) * 8
	more := flags&0x2000 != 0
	data := pkt[20:]
	chunk := (max - 20) / 8 * 8
	var out [][]byte
	for off := 0; off < len(data); off += chunk {
		n := chunk
		if off+n > len(data) {
			n = len(data) - off
		}
		p := make([]byte, 20+n)
		copy(p, pkt[:20])
		copy(p[20:], data[off:off+n])
		binary.BigEndian.PutUint16(p[2:], uint16(20+n))
		f := uint16((base + off) / 8)
		if off+n < len(data) || more {
			f |= 0x2000
		}
		binary.BigEndian.PutUint16(p[6:], f)
		p[10], p[11] = 0, 0
		var sum uint32
		for i := 0; i < 20; i += 2 {
			sum += uint32(binary.BigEndian.Uint16(p[i:]))
		}
		for sum > 0xffff {
			sum = (sum >> 16) + (sum & 0xffff)
		}
		binary.BigEndian.PutUint16(p[10:], ^uint16(sum))
		out = append(out, p)
	}
	return out
}

func serveH3(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodConnect || r.Proto != "cf-connect-ip" || r.Header.Get("Capsule-Protocol") != "?1" {
		w.WriteHeader(400)
		return
	}
	// quic-go's requests carry no TLS state; the connection has it.
	conn := w.(http3.Hijacker).StreamCreator().(quic.Connection)
	if !clientAllowed(conn.ConnectionState().TLS.PeerCertificates) {
		w.WriteHeader(403)
		return
	}
	w.WriteHeader(200)
	w.(http.Flusher).Flush()
	str := r.Body.(http3.HTTPStreamer).HTTPStream()
	quarter := uint64(str.StreamID()) / 4
	str.Write(controls())
	logf("tunnel h3")
	var wmu sync.Mutex
	send := func(whole []byte) {
		for _, pkt := range fragmentV4(whole, maxDatagramPacket) {
			b := &bytes.Buffer{}
			quicvarint.Write(b, quarter)
			b.WriteByte(0)
			b.Write(pkt)
			wmu.Lock()
			err := conn.SendMessage(b.Bytes())
			wmu.Unlock()
			if err != nil {
				logf("send %d bytes: %v", len(pkt), err)
			}
		}
	}
	id := register(func() { str.CancelRead(0x10c); str.Close() })
	defer unregister(id)
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				logf("connection ended: %v", err)
				return
			}
			rd := bytes.NewReader(m)
			q, err := quicvarint.Read(rd)
			if err != nil || q != quarter {
				continue
			}
			ctxID, err := quicvarint.Read(rd)
			if err != nil || ctxID != 0 {
				continue
			}
			fromTunnel(m[len(m)-rd.Len():], send)
		}
	}()
	// The client's capsules (its route advertisement) until the stream ends.
	readCapsules(str, func([]byte) {})
	str.Close()
}

type flushWriter struct {
	mu sync.Mutex
	w  http.ResponseWriter
}

func (f *flushWriter) write(b []byte) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.w.Write(b)
	f.w.(http.Flusher).Flush()
}

func serveH2(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodConnect || r.Header.Get("cf-connect-proto") != "cf-connect-ip" {
		w.WriteHeader(400)
		return
	}
	if r.TLS == nil || !clientAllowed(r.TLS.PeerCertificates) {
		w.WriteHeader(403)
		return
	}
	w.WriteHeader(200)
	fw := &flushWriter{w: w}
	fw.write(controls())
	logf("tunnel h2")
	send := func(pkt []byte) { fw.write(capsule(0, pkt)) }
	done := make(chan struct{})
	id := register(func() {
		select {
		case <-done:
		default:
			close(done)
		}
	})
	defer unregister(id)
	go func() {
		readCapsules(r.Body, func(v []byte) { fromTunnel(v, send) })
		select {
		case <-done:
		default:
			close(done)
		}
	}()
	<-done
}

func main() {
	flag.Var(&assigns, "assign", "prefix to assign")
	flag.Var(&routes, "route", "START-END to advertise")
	flag.Parse()
	var err error
	if logOut, err = os.OpenFile(*logFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644); err != nil {
		fail("log: %v", err)
	}
	for _, r := range routes {
		p := strings.SplitN(r, "-", 2)
		if len(p) != 2 || net.ParseIP(p[0]) == nil || net.ParseIP(p[1]) == nil {
			fail("route %q", r)
		}
		ranges = append(ranges, [2]net.IP{net.ParseIP(p[0]), net.ParseIP(p[1])})
	}
	pair, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("key pair: %v", err)
	}
	tunFile = openTun(*tunName)
	go tunReader()

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGUSR1)
	go func() {
		for range sig {
			mu.Lock()
			all := []func(){}
			for _, c := range closers {
				all = append(all, c)
			}
			mu.Unlock()
			for _, c := range all {
				c()
			}
			logf("closed %d", len(all))
		}
	}()

	h3 := &http3.Server{
		Addr: *listen,
		TLSConfig: http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{pair},
			ClientAuth: tls.RequireAnyClientCert}),
		QuicConfig:         &quic.Config{EnableDatagrams: true},
		Handler:            http.HandlerFunc(serveH3),
		EnableDatagrams:    true,
		AdditionalSettings: map[uint64]uint64{0x8: 1, 0x276: 1},
	}
	go func() {
		if err := h3.ListenAndServe(); err != nil {
			fail("h3: %v", err)
		}
	}()
	h2 := &http.Server{
		Addr:      *listen,
		Handler:   http.HandlerFunc(serveH2),
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{pair}, ClientAuth: tls.RequireAnyClientCert, NextProtos: []string{"h2"}},
	}
	logf("listening")
	if err := h2.ListenAndServeTLS("", ""); err != nil {
		fail("h2: %v", err)
	}
}
