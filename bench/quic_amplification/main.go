// The quic-go side of bench/quic_amplification.py. -mode server listens on
// -l (ALPN h3, the certificate of -cert and -key) and prints "ready"; the
// connections it accepts are held until they end. -mode client dials -s
// once, so the script can take its first datagram as a real client hello.
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"net"
	"time"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	mode := flag.String("mode", "server", "server or client")
	listen := flag.String("l", "127.0.0.1:0", "the server's address")
	server := flag.String("s", "127.0.0.1:443", "the address the client dials")
	certFile := flag.String("cert", "", "the server's certificate (PEM)")
	keyFile := flag.String("key", "", "the server's key (PEM)")
	flag.Parse()
	if *mode == "client" {
		tc := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}, ServerName: "localhost"}
		c, err := quic.DialAddr(*server, tc, &quic.Config{HandshakeIdleTimeout: 3 * time.Second})
		if err == nil {
			_ = c.CloseWithError(0, "")
		}
		return
	}
	pc, err := net.ListenPacket("udp", *listen)
	if err != nil {
		panic(err)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		panic(err)
	}
	tc := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
	ln, err := quic.Listen(pc, tc, &quic.Config{MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		panic(err)
	}
	fmt.Println("ready")
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go func() { <-c.Context().Done() }()
	}
}
