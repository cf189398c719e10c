// A quic-go HTTP/3 client that sends -n GET requests for -url at once over
// one connection and prints one line per answer ("status 200") or failure
// ("error <text>"), then "done".
//
//	h3many -url https://127.0.0.1:PORT/ -n 200
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net/http"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func main() {
	url := flag.String("url", "", "what to GET")
	n := flag.Int("n", 200, "requests at once")
	flag.Parse()
	rt := &http3.RoundTripper{
		TLSClientConfig: &tls.Config{InsecureSkipVerify: true, ServerName: "localhost"},
		QuicConfig:      &quic.Config{HandshakeIdleTimeout: 20 * time.Second, MaxIdleTimeout: 30 * time.Second},
	}
	defer rt.Close()
	c := &http.Client{Transport: rt, Timeout: 60 * time.Second}
	// One request first, so that all the others share its connection.
	if resp, err := c.Get(*url); err != nil {
		fmt.Printf("error %v\n", err)
	} else {
		io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
	}
	var out sync.Mutex
	var wg sync.WaitGroup
	start := make(chan struct{})
	for i := 0; i < *n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			<-start
			resp, err := c.Get(*url)
			out.Lock()
			defer out.Unlock()
			if err != nil {
				fmt.Printf("error %v\n", err)
				return
			}
			io.Copy(io.Discard, resp.Body)
			resp.Body.Close()
			fmt.Printf("status %d\n", resp.StatusCode)
		}()
	}
	close(start)
	wg.Wait()
	fmt.Println("done")
}
