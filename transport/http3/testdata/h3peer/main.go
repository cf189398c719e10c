// A quic-go HTTP/3 peer for the interop tests.
//
//	h3peer server PORT CERT KEY   serves /echo (the body back, with the
//	    method in x-method), /datagram (HTTP datagrams of the request echoed
//	    with "echo:" in front), takes streams that open with frame type
//	    0x401, and announces setting 0x276 = 7 and H3 datagrams.
//	h3peer client URL CA          POSTs to URL/echo (with datagrams
//	    offered) and checks the echo; exit 0 when it matches.
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

func fail(f string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, f+"\n", a...)
	os.Exit(1)
}

func echo(w http.ResponseWriter, r *http.Request) {
	body, err := io.ReadAll(r.Body)
	if err != nil {
		w.WriteHeader(500)
		return
	}
	w.Header().Set("x-method", r.Method)
	w.WriteHeader(200)
	w.Write(body)
}

func datagram(w http.ResponseWriter, r *http.Request) {
	w.WriteHeader(200)
	w.(http.Flusher).Flush()
	conn := w.(http3.Hijacker).StreamCreator().(quic.Connection)
	str := r.Body.(http3.HTTPStreamer).HTTPStream()
	id := uint64(str.StreamID())
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			rd := bytes.NewReader(m)
			q, err := quicvarint.Read(rd)
			if err != nil || q*4 != id {
				continue
			}
			payload, _ := io.ReadAll(rd)
			out := &bytes.Buffer{}
			quicvarint.Write(out, q)
			out.WriteString("echo:")
			out.Write(payload)
			conn.SendMessage(out.Bytes())
		}
	}()
	io.Copy(io.Discard, str)
	str.Close()
}

func server(port, cert, key string) {
	pair, err := tls.LoadX509KeyPair(cert, key)
	if err != nil {
		fail("key pair: %v", err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/echo", echo)
	mux.HandleFunc("/datagram", datagram)
	s := &http3.Server{
		Addr:               "127.0.0.1:" + port,
		TLSConfig:          http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{pair}}),
		QuicConfig:         &quic.Config{EnableDatagrams: true},
		Handler:            mux,
		EnableDatagrams:    true,
		AdditionalSettings: map[uint64]uint64{0x276: 7},
		StreamHijacker: func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
			if err != nil || ft != 0x401 {
				return false, nil
			}
			go func() {
				got, _ := io.ReadAll(str)
				str.Write(append([]byte("took:"), got...))
				str.Close()
			}()
			return true, nil
		},
	}
	fmt.Println("listening")
	if err := s.ListenAndServe(); err != nil {
		fail("serve: %v", err)
	}
}

func client(url, ca string) {
	pem, err := os.ReadFile(ca)
	if err != nil {
		fail("ca: %v", err)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	rt := &http3.RoundTripper{
		TLSClientConfig: &tls.Config{RootCAs: roots, ServerName: "example.test"},
		EnableDatagrams: true,
		QuicConfig:      &quic.Config{EnableDatagrams: true},
	}
	defer rt.Close()
	c := &http.Client{Transport: rt}
	body := strings.Repeat("quic-go body ", 5000)
	resp, err := c.Post(url+"/echo", "text/plain", strings.NewReader(body))
	if err != nil {
		fail("post: %v", err)
	}
	got, err := io.ReadAll(resp.Body)
	if err != nil {
		fail("read: %v", err)
	}
	if resp.StatusCode != 200 || string(got) != body || resp.Header.Get("x-method") != "POST" {
		fail("bad echo: status %d, %d bytes, x-method %q", resp.StatusCode, len(got), resp.Header.Get("x-method"))
	}
	fmt.Println("echo ok")
}

func main() {
	if len(os.Args) >= 5 && os.Args[1] == "server" {
		server(os.Args[2], os.Args[3], os.Args[4])
		return
	}
	if len(os.Args) >= 4 && os.Args[1] == "client" {
		client(os.Args[2], os.Args[3])
		return
	}
	fail("usage: h3peer server PORT CERT KEY | client URL CA")
}
