// A quic-go peer for the interop tests. Server: echoes every bidirectional
// stream and every datagram, and sends one unidirectional stream per
// connection; with -early it takes 0-RTT and prints "0-RTT accepted" for
// each connection that used it. Client: checks an echoed stream, an echoed
// datagram and the server's unidirectional stream, then exits 0; with
// -zerortt it connects twice and the second time sends its stream as 0-RTT
// under the first connection's ticket.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const alpn = "nimbra-test"

func fail(f string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, f+"\n", a...)
	os.Exit(1)
}

func pattern(n int) []byte {
	b := make([]byte, n)
	x := uint32(99)
	for i := range b {
		x = x*1103515245 + 12345
		b[i] = byte(x >> 16)
	}
	return b
}

func serve(conn quic.Connection) {
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			conn.SendMessage(m)
		}
	}()
	go func() {
		s, err := conn.OpenUniStream()
		if err != nil {
			return
		}
		s.Write([]byte("uni from quic-go"))
		s.Close()
	}()
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			io.Copy(s, s)
			s.Close()
		}()
	}
}

// Reads every stream to its end, then finishes it (the client waits for that).
func drain(conn quic.Connection) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			io.Copy(io.Discard, s)
			s.Close()
		}()
	}
}

func main() {
	mode := flag.String("mode", "server", "server or client")
	addr := flag.String("addr", "127.0.0.1:0", "listen or dial address")
	cert := flag.String("cert", "", "server certificate")
	key := flag.String("key", "", "server key")
	ca := flag.String("ca", "", "client roots")
	retry := flag.Bool("retry", false, "server: validate addresses with Retry")
	size := flag.Int("size", 1<<20, "client: bytes echoed over one stream")
	sink := flag.Bool("sink", false, "server: read each stream to its end and answer nothing; client: send size bytes and time them")
	dials := flag.Int("dials", 0, "client: time this many handshakes instead")
	each := flag.Bool("each", false, "client: with -dials, one line per handshake (\"handshake <ms>\" or \"failed <ms> <error>\"), failures included")
	timeout := flag.Int("timeout", 20, "client: seconds each handshake may take")
	name := flag.String("name", "example.test", "client: the server name to verify")
	early := flag.Bool("early", false, "server: accept 0-RTT")
	zerortt := flag.Bool("zerortt", false, "client: resume and send 0-RTT on a second connection")
	flag.Parse()
	conf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second,
		HandshakeIdleTimeout: time.Duration(*timeout) * time.Second}
	if *mode == "server" {
		c, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fail("key pair: %v", err)
		}
		if *retry {
			conf.RequireAddressValidation = func(net.Addr) bool { return true }
		}
		tc := &tls.Config{Certificates: []tls.Certificate{c}, NextProtos: []string{alpn}}
		if *early {
			ln, err := quic.ListenAddrEarly(*addr, tc, conf)
			if err != nil {
				fail("listen: %v", err)
			}
			for {
				conn, err := ln.Accept(context.Background())
				if err != nil {
					fail("accept: %v", err)
				}
				go func() {
					<-conn.HandshakeComplete().Done()
					if conn.ConnectionState().TLS.Used0RTT {
						fmt.Println("0-RTT accepted")
					}
				}()
				go serve(conn)
			}
		}
		ln, err := quic.ListenAddr(*addr, tc, conf)
		if err != nil {
			fail("listen: %v", err)
		}
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				fail("accept: %v", err)
			}
			if *sink {
				go drain(conn)
			} else {
				go serve(conn)
			}
		}
	}
	pem, err := os.ReadFile(*ca)
	if err != nil {
		fail("roots: %v", err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()
	tlsConf := &tls.Config{RootCAs: pool, ServerName: *name, NextProtos: []string{alpn}}
	if *zerortt {
		tlsConf.ClientSessionCache = tls.NewLRUClientSessionCache(4)
		for i := 0; i < 2; i++ {
			conn, err := quic.DialAddrEarlyContext(ctx, *addr, tlsConf, conf)
			if err != nil {
				fail("dial %d: %v", i, err)
			}
			s, err := conn.OpenStream()
			if err != nil {
				fail("open %d: %v", i, err)
			}
			data := pattern(3000)
			s.Write(data)
			s.Close()
			back, err := io.ReadAll(s)
			if err != nil || !bytes.Equal(back, data) {
				fail("echo %d: %d of %d bytes, %v", i, len(back), len(data), err)
			}
			<-conn.HandshakeComplete().Done()
			used := conn.ConnectionState().TLS.Used0RTT
			if used != (i == 1) {
				fail("connection %d: 0-RTT used %v", i, used)
			}
			// The ticket follows the handshake; the echo came after it.
			conn.CloseWithError(0, "")
		}
		fmt.Println("ok")
		return
	}
	if *dials > 0 && *each {
		start := time.Now()
		for i := 0; i < *dials; i++ {
			t0 := time.Now()
			dctx, dcancel := context.WithTimeout(context.Background(), time.Duration(*timeout)*time.Second)
			c, err := quic.DialAddrContext(dctx, *addr, tlsConf, conf)
			dcancel()
			ms := float64(time.Since(t0).Microseconds()) / 1e3
			if err != nil {
				fmt.Printf("failed %.1f %v\n", ms, err)
				continue
			}
			fmt.Printf("handshake %.1f\n", ms)
			c.CloseWithError(0, "")
		}
		fmt.Printf("handshakes_per_s %.1f\n", float64(*dials)/time.Since(start).Seconds())
		time.Sleep(100 * time.Millisecond)
		return
	}
	if *dials > 0 {
		start := time.Now()
		for i := 0; i < *dials; i++ {
			c, err := quic.DialAddrContext(ctx, *addr, tlsConf, conf)
			if err != nil {
				fail("dial: %v", err)
			}
			c.CloseWithError(0, "")
		}
		fmt.Printf("handshakes_per_s %.1f\n", float64(*dials)/time.Since(start).Seconds())
		return
	}
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, conf)
	if err != nil {
		fail("dial: %v", err)
	}
	if *sink {
		s, err := conn.OpenStreamSync(ctx)
		if err != nil {
			fail("open: %v", err)
		}
		chunk := make([]byte, 64*1024)
		start := time.Now()
		for sent := 0; sent < *size; sent += len(chunk) {
			if _, err := s.Write(chunk); err != nil {
				fail("write: %v", err)
			}
		}
		s.Close()
		io.ReadAll(s)
		fmt.Printf("bytes_per_s %.0f\n", float64(*size)/time.Since(start).Seconds())
		conn.CloseWithError(0, "")
		return
	}
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open: %v", err)
	}
	data := pattern(*size)
	go func() {
		s.Write(data)
		s.Close()
	}()
	back, err := io.ReadAll(s)
	if err != nil || !bytes.Equal(back, data) {
		fail("stream echo: %d of %d bytes, %v", len(back), len(data), err)
	}
	if err := conn.SendMessage([]byte("datagram from quic-go")); err != nil {
		fail("send datagram: %v", err)
	}
	m, err := conn.ReceiveMessage()
	if err != nil || string(m) != "datagram from quic-go" {
		fail("datagram echo: %q %v", m, err)
	}
	u, err := conn.AcceptUniStream(ctx)
	if err != nil {
		fail("accept uni: %v", err)
	}
	got, err := io.ReadAll(u)
	if err != nil || string(got) != "uni from nimbra" {
		fail("uni stream: %q %v", got, err)
	}
	conn.CloseWithError(0, "")
	fmt.Println("ok")
}
