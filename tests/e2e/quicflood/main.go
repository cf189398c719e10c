// Strangers for the end-to-end tests, on quic-go: QUIC connections that
// complete the handshake (ALPN h3) and then hold on without ever logging
// in or finishing a request, with PINGs that keep QUIC's own idle timer
// from ending them. -from names the local addresses they come from (each
// gets one UDP socket, and its connections share it), -n how many
// connections in all, spread over the addresses in turn, -extra how many
// more from -own. -mode says what each sends after the handshake:
//
//	silent    nothing at all
//	settings  an HTTP/3 control stream with SETTINGS, nothing else
//	half      SETTINGS, then a request whose HEADERS frame announces 200
//	          bytes of which 10 are sent
//
// It prints "handshakes <ok> failed <n>" once every dial is done, then
// "open <n> closed <n>" every half second, and exits after "done ..." once
// every connection was closed by the server or -hold has passed.
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	server := flag.String("s", "127.0.0.1:443", "the server")
	from := flag.String("from", "127.0.0.1", "comma-separated local addresses")
	own := flag.String("own", "", "the address of the extra connections")
	n := flag.Int("n", 100, "connections spread over -from")
	extra := flag.Int("extra", 0, "connections from -own")
	mode := flag.String("mode", "silent", "silent, settings or half")
	hold := flag.Duration("hold", 90*time.Second, "the longest wait for the server to close them")
	parallel := flag.Int("parallel", 32, "dials at once")
	flag.Parse()

	raddr, err := net.ResolveUDPAddr("udp", *server)
	if err != nil {
		panic(err)
	}
	sockets := map[string]net.PacketConn{}
	socket := func(ip string) net.PacketConn {
		if s, ok := sockets[ip]; ok {
			return s
		}
		s, err := net.ListenPacket("udp", net.JoinHostPort(ip, "0"))
		if err != nil {
			panic(err)
		}
		sockets[ip] = s
		return s
	}
	var plan []net.PacketConn
	addrs := strings.Split(*from, ",")
	for i := 0; i < *n; i++ {
		plan = append(plan, socket(addrs[i%len(addrs)]))
	}
	for i := 0; i < *extra; i++ {
		plan = append(plan, socket(*own))
	}

	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}, ServerName: "localhost"}
	qconf := &quic.Config{
		HandshakeIdleTimeout: 60 * time.Second,
		MaxIdleTimeout:       120 * time.Second,
		KeepAlivePeriod:      time.Second,
		EnableDatagrams:      true,
	}
	var ok, failed, closed int64
	var wg sync.WaitGroup
	var conns sync.WaitGroup
	gate := make(chan struct{}, *parallel)
	for _, pc := range plan {
		wg.Add(1)
		gate <- struct{}{}
		go func(pc net.PacketConn) {
			defer wg.Done()
			defer func() { <-gate }()
			c, err := quic.Dial(pc, raddr, "localhost", tlsConf, qconf)
			if err != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			atomic.AddInt64(&ok, 1)
			conns.Add(1)
			go func() {
				defer conns.Done()
				behave(c, *mode)
				<-c.Context().Done()
				atomic.AddInt64(&closed, 1)
			}()
		}(pc)
	}
	wg.Wait()
	fmt.Printf("handshakes %d failed %d\n", ok, failed)
	all := make(chan struct{})
	go func() {
		conns.Wait()
		close(all)
	}()
	deadline := time.After(*hold)
	tick := time.NewTicker(500 * time.Millisecond)
	for {
		select {
		case <-all:
			fmt.Printf("done open 0 closed %d\n", atomic.LoadInt64(&closed))
			return
		case <-deadline:
			c := atomic.LoadInt64(&closed)
			fmt.Printf("done open %d closed %d\n", ok-c, c)
			return
		case <-tick.C:
			c := atomic.LoadInt64(&closed)
			fmt.Printf("open %d closed %d\n", ok-c, c)
		}
	}
}

func behave(c quic.Connection, mode string) {
	if mode == "silent" {
		return
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	control, err := c.OpenUniStream()
	if err != nil {
		return
	}
	// Stream type 0 (control), then SETTINGS (type 4) with no entries.
	_, _ = control.Write([]byte{0x00, 0x04, 0x00})
	if mode != "half" {
		return
	}
	s, err := c.OpenStreamSync(ctx)
	if err != nil {
		return
	}
	// HEADERS (type 1) announcing 200 bytes; 10 of them follow.
	head := []byte{0x01, 0x40, 0xc8}
	_, _ = s.Write(append(head, make([]byte, 10)...))
}
