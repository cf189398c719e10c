// A DNS-over-QUIC server on quic-go for the end-to-end tests: ALPN "doq", a
// self-signed certificate, one query per stream read to its end. Every A
// question is answered with the address given by -a; a query whose id is
// not 0 is answered with FORMERR. It prints "ready" once it listens and one
// line per connection it accepts ("conn").
//
// With -doh it serves DNS over HTTPS instead (GET /dns-query?dns=, RFC
// 8484) on HTTP/3 over UDP and on HTTP/2 and HTTP/1.1 in TLS over TCP, both
// on the port of -l; -no-h3 or -no-tcp leaves one side out. It prints
// "conn" per QUIC connection and "tcp" per TCP connection. With -udp it
// also answers plain DNS over UDP on that address (any id), so that every
// transport can be measured against the same answers.
package main

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"peerkit"
)

// answer builds the DoQ reply to query: FORMERR unless its id is 0.
func answer(q []byte, ip net.IP) []byte {
	if len(q) >= 2 && binary.BigEndian.Uint16(q[0:]) != 0 {
		r := reply(q, ip)
		if r != nil {
			r[3] |= 1 // FORMERR: RFC 9250 wants id 0
			binary.BigEndian.PutUint16(r[6:], 0)
			return r[:len(r)-16]
		}
		return nil
	}
	return reply(q, ip)
}

// reply builds the reply to query: the header and question copied, one A
// record pointing at the question name.
func reply(q []byte, ip net.IP) []byte {
	if len(q) < 12 {
		return nil
	}
	end := 12
	for end < len(q) && q[end] != 0 {
		end += int(q[end]) + 1
	}
	end += 5 // root label, type, class
	if end > len(q) {
		return nil
	}
	r := append([]byte{}, q[:end]...)
	r[2] = 0x81 // QR, RD
	r[3] = 0x80 // RA
	binary.BigEndian.PutUint16(r[4:], 1)
	binary.BigEndian.PutUint16(r[8:], 0)
	binary.BigEndian.PutUint16(r[10:], 0)
	binary.BigEndian.PutUint16(r[6:], 1)
	// A name under "big." gets -big records (10.5.x.y): an answer larger
	// than any UDP client allows.
	if *bigAnswer > 0 && len(q) > 16 && string(q[12:16]) == "\x03big" {
		binary.BigEndian.PutUint16(r[6:], uint16(*bigAnswer))
		for i := 0; i < *bigAnswer; i++ {
			r = append(r, 0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 5, byte(i/250), byte(i%250))
		}
		return r
	}
	r = append(r, 0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4)
	return append(r, ip.To4()...)
}

func serve(conn quic.Connection, ip net.IP) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			fmt.Printf("closed: %v\n", err)
			return
		}
		go func(s quic.Stream) {
			in, err := io.ReadAll(io.LimitReader(s, 70000))
			if err != nil || len(in) < 2 || int(binary.BigEndian.Uint16(in)) != len(in)-2 {
				s.CancelWrite(2)
				return
			}
			r := answer(in[2:], ip)
			out := make([]byte, 2, 2+len(r))
			binary.BigEndian.PutUint16(out, uint16(len(r)))
			s.Write(append(out, r...))
			s.Close()
		}(s)
	}
}

// countingListener prints "conn" for every QUIC connection it hands to the
// HTTP/3 server.
type countingListener struct{ quic.EarlyListener }

func (l countingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		fmt.Println("conn")
	}
	return c, err
}

func dohHandler(ip net.IP) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		q, err := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
		if r.Method != http.MethodGet || err != nil || r.Header.Get("Accept") != "application/dns-message" {
			http.Error(w, "bad request", http.StatusBadRequest)
			return
		}
		a := reply(q, ip)
		if a == nil {
			http.Error(w, "bad query", http.StatusBadRequest)
			return
		}
		w.Header().Set("Content-Type", "application/dns-message")
		w.Write(a)
	})
}

func serveDoH(addr string, ip net.IP, h3, tcp bool) {
	cert := peerkit.Certificate()
	h := dohHandler(ip)
	errs := make(chan error, 2)
	if h3 {
		tc := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
		l, err := quic.ListenAddrEarly(addr, tc, &quic.Config{MaxIdleTimeout: 30 * time.Second})
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		s := &http3.Server{Handler: h}
		go func() { errs <- s.ServeListener(countingListener{l}) }()
	}
	if tcp {
		l, err := net.Listen("tcp", addr)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		s := &http.Server{Handler: h, TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}},
			ConnState: func(c net.Conn, st http.ConnState) {
				if st == http.StateNew {
					fmt.Println("tcp")
				}
			}}
		go func() { errs <- s.ServeTLS(l, "", "") }()
	}
	fmt.Println("ready")
	fmt.Fprintln(os.Stderr, <-errs)
	os.Exit(1)
}

var bigAnswer = flag.Int("big", 0, "records in the answer for names under big.")

func main() {
	addr := flag.String("l", "127.0.0.1:0", "listen address")
	a := flag.String("a", "10.8.8.8", "the A answer")
	doh := flag.Bool("doh", false, "serve DNS over HTTPS (HTTP/3 and HTTP/2)")
	noH3 := flag.Bool("no-h3", false, "with -doh: no HTTP/3")
	noTCP := flag.Bool("no-tcp", false, "with -doh: no HTTP/2 or HTTP/1.1")
	udp := flag.String("udp", "", "also plain DNS over UDP on this address")
	flag.Parse()
	if *udp != "" {
		pc, err := net.ListenPacket("udp", *udp)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		go func() {
			buf := make([]byte, 65535)
			for {
				n, from, err := pc.ReadFrom(buf)
				if err != nil {
					return
				}
				if r := reply(buf[:n], net.ParseIP(*a)); r != nil {
					pc.WriteTo(r, from)
				}
			}
		}()
	}
	if *doh {
		serveDoH(*addr, net.ParseIP(*a), !*noH3, !*noTCP)
		return
	}
	tc := &tls.Config{Certificates: []tls.Certificate{peerkit.Certificate()}, NextProtos: []string{"doq"}}
	l, err := quic.ListenAddr(*addr, tc, &quic.Config{MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("ready")
	ip := net.ParseIP(*a)
	for {
		c, err := l.Accept(context.Background())
		if err != nil {
			return
		}
		fmt.Println("conn")
		go serve(c, ip)
	}
}
