// A QUIC client on quic-go for the e2e suite that opens one connection and
// reports how it ended: "open" once the handshake completed, then
// "closed: <error>" when the connection ends (quic-go names a close the
// peer sent by its application error code, and an idle timeout as such).
//
//	quicpeer -dial ADDR:PORT -alpn PROTO [-idle SECONDS] [-handshake SECONDS]
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	addr := flag.String("dial", "", "server address")
	alpn := flag.String("alpn", "h3", "ALPN")
	idle := flag.Int("idle", 60, "idle timeout in seconds")
	handshake := flag.Int("handshake", 5, "handshake timeout in seconds")
	flag.Parse()
	tc := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{*alpn}}
	qc := &quic.Config{MaxIdleTimeout: time.Duration(*idle) * time.Second, EnableDatagrams: true, KeepAlivePeriod: 0,
		HandshakeIdleTimeout: time.Duration(*handshake) * time.Second}
	conn, err := quic.DialAddr(*addr, tc, qc)
	if err != nil {
		fmt.Printf("dial: %v\n", err)
		os.Exit(1)
	}
	fmt.Println("open")
	// Blocks until the connection ends, with the reason.
	_, err = conn.AcceptStream(context.Background())
	for err == nil {
		_, err = conn.AcceptStream(context.Background())
	}
	fmt.Printf("closed: %v\n", err)
}
