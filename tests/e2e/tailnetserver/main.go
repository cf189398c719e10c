// A coordination server for the e2e suite, written from the protocol notes:
// the server key at /key, the HTTP upgrade to the Noise IK channel at
// /ts2021 (with the optional early payload), HTTP/2 over that channel, and
// on it /machine/register (one accepted auth key) and /machine/map (the
// streamed map: a full map first, then the whole peer list again at every
// change, keep-alives in between).
//
//	tailnetserver -listen ADDR:PORT -auth-key K -keepalive SECONDS -log FILE
//	    [-static NAME,NODEKEY_HEX,ADDRESS,ENDPOINT[,ROUTE+ROUTE...]]...
//
// A static node is a plain WireGuard peer the test runs: it is in every
// map from the start, with the given address (a /32), UDP endpoint and
// approved routes; one that routes both default routes is offered as an
// exit node (the suggest-exit-node capability).
// GET /debug/nodes (plain HTTP, not Noise) lists the registered nodes as
// JSON; the log file gets one line per event ("register NAME",
// "logout NAME", "map NAME", "noise VERSION").
//
// With -derp ADDR:PORT it also runs a relay there (region 900 of the map):
// TLS with a self-signed certificate the map pins by hash, the upgrade on
// /derp, the handshake boxed with the relay's key, and packets forwarded
// between the registered nodes by node key ("relay NAME" when one
// connects, "forward FROM TO" for the first packet of each pair).
// Map messages are zstd frames (made by the zstd program) when the node
// asks for compression.
//
// What a real server does that the node must cope with:
//
//	-deltas          after the first map, changes go as PeersChanged,
//	                 PeersRemoved and (when only endpoints, home relay or
//	                 disco key moved) PeersChangedPatch instead of the
//	                 whole list
//	-split N         every frame is written in pieces of N bytes, each
//	                 its own HTTP/2 DATA frame, so reads end inside frames
//	-dns-resolver A  a resolver of the map's DNSConfig (repeatable; a
//	                 ",exit" suffix marks it for use with an exit node)
//
// POST /debug/renumber?name=NAME&addr=IP gives a registered node a new
// IPv4 address: it and its peers get a map with it (the node's own map
// carries its Node again).
package main

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"hash"
	"io"
	"math/big"
	"net"
	"net/http"
	"os"
	"os/exec"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/blake2s"
	"golang.org/x/crypto/chacha20poly1305"
	"golang.org/x/crypto/curve25519"
	"golang.org/x/crypto/nacl/box"
	"golang.org/x/net/http2"
)

var (
	logMu   sync.Mutex
	logFile *os.File
)

func logf(format string, a ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(logFile, format+"\n", a...)
	logFile.Sync()
}

// ---------------------------------------------------------------- Noise IK

func hashOf(parts ...[]byte) []byte {
	h, _ := blake2s.New256(nil)
	for _, p := range parts {
		h.Write(p)
	}
	return h.Sum(nil)
}

func newBlake() hash.Hash { h, _ := blake2s.New256(nil); return h }

func hkdf2(ck, ikm []byte) ([]byte, []byte) {
	m := hmac.New(newBlake, ck)
	m.Write(ikm)
	prk := m.Sum(nil)
	m = hmac.New(newBlake, prk)
	m.Write([]byte{1})
	t1 := m.Sum(nil)
	m = hmac.New(newBlake, prk)
	m.Write(t1)
	m.Write([]byte{2})
	return t1, m.Sum(nil)
}

func aead(k []byte) interface {
	Seal(dst, nonce, plaintext, ad []byte) []byte
	Open(dst, nonce, ciphertext, ad []byte) ([]byte, error)
} {
	a, err := chacha20poly1305.New(k)
	if err != nil {
		panic(err)
	}
	return a
}

var zeroNonce = make([]byte, 12)

type noiseConn struct {
	net.Conn
	r          *bufio.Reader
	send, recv []byte
	sn, rn     uint64
	wmu        sync.Mutex
	pending    []byte
}

func nonceOf(n uint64) []byte {
	b := make([]byte, 12)
	binary.BigEndian.PutUint64(b[4:], n)
	return b
}

func (c *noiseConn) Read(p []byte) (int, error) {
	for len(c.pending) == 0 {
		hdr := make([]byte, 3)
		if _, err := io.ReadFull(c.r, hdr); err != nil {
			return 0, err
		}
		if hdr[0] != 4 {
			return 0, errors.New("unexpected record type")
		}
		body := make([]byte, binary.BigEndian.Uint16(hdr[1:]))
		if _, err := io.ReadFull(c.r, body); err != nil {
			return 0, err
		}
		pt, err := aead(c.recv).Open(nil, nonceOf(c.rn), body, nil)
		if err != nil {
			return 0, err
		}
		c.rn++
		c.pending = pt
	}
	n := copy(p, c.pending)
	c.pending = c.pending[n:]
	return n, nil
}

func (c *noiseConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	total := len(p)
	for len(p) > 0 {
		n := len(p)
		if n > 4096-3-16 {
			n = 4096 - 3 - 16
		}
		ct := aead(c.send).Seal(nil, nonceOf(c.sn), p[:n], nil)
		c.sn++
		rec := append([]byte{4, byte(len(ct) >> 8), byte(len(ct))}, ct...)
		if _, err := c.Conn.Write(rec); err != nil {
			return 0, err
		}
		p = p[n:]
	}
	return total, nil
}

// respond runs the responder side over init (101 bytes); returns the
// response message, the client's machine key and the transport keys.
func respond(priv, pub, init []byte) (resp, machine, send, recv []byte, err error) {
	if len(init) != 101 || init[2] != 1 || binary.BigEndian.Uint16(init[3:]) != 96 {
		return nil, nil, nil, nil, errors.New("bad initiation")
	}
	version := binary.BigEndian.Uint16(init[0:])
	logf("noise %d", version)
	h := hashOf([]byte("Noise_IK_25519_ChaChaPoly_BLAKE2s"))
	ck := h
	h = hashOf(h, []byte(fmt.Sprintf("Tailscale Control Protocol v%d", version)))
	h = hashOf(h, pub)
	e := init[5:37]
	h = hashOf(h, e)
	dh, _ := curve25519.X25519(priv, e)
	var k []byte
	ck, k = hkdf2(ck, dh)
	c1 := init[37:85]
	machine, err = aead(k).Open(nil, zeroNonce, c1, h)
	if err != nil {
		return nil, nil, nil, nil, err
	}
	h = hashOf(h, c1)
	dh, _ = curve25519.X25519(priv, machine)
	ck, k = hkdf2(ck, dh)
	t1 := init[85:101]
	if _, err = aead(k).Open(nil, zeroNonce, t1, h); err != nil {
		return nil, nil, nil, nil, err
	}
	h = hashOf(h, t1)
	ep := make([]byte, 32)
	rand.Read(ep)
	epub, _ := curve25519.X25519(ep, curve25519.Basepoint)
	h = hashOf(h, epub)
	dh, _ = curve25519.X25519(ep, e)
	ck, _ = hkdf2(ck, dh)
	dh, _ = curve25519.X25519(ep, machine)
	ck, k = hkdf2(ck, dh)
	t2 := aead(k).Seal(nil, zeroNonce, nil, h)
	k1, k2 := hkdf2(ck, nil)
	resp = append([]byte{2, 0, 48}, epub...)
	resp = append(resp, t2...)
	return resp, machine, k2, k1, nil
}

// ---------------------------------------------------------------- state

type node struct {
	ID         int64
	Name       string
	Key        string
	Machine    string
	DiscoKey   string
	Addresses  []string
	Endpoints  []string
	Routes     []string
	HomeDERP   int
	Ephemeral  bool
	notify     chan struct{}
	renumbered bool // its next map carries its Node
}

type server struct {
	derpMap   interface{} // nil without a relay
	deltas    bool
	split     int
	resolvers []interface{}
	mu        sync.Mutex
	nodes     map[string]*node // by node key
	nextID    int64
	authKey   string
	priv      []byte
	pub       []byte
}

func (s *server) wake(except *node) {
	for _, n := range s.nodes {
		if n != except {
			select {
			case n.notify <- struct{}{}:
			default:
			}
		}
	}
}

func keyHex(prefix string, b []byte) string { return prefix + hex.EncodeToString(b) }

func (s *server) view(n *node) map[string]interface{} {
	v := map[string]interface{}{
		"ID": n.ID, "StableID": fmt.Sprintf("n%d", n.ID), "Name": n.Name, "User": 1,
		"Key": n.Key, "Machine": n.Machine, "DiscoKey": n.DiscoKey,
		"Addresses": n.Addresses, "AllowedIPs": append(append([]string{}, n.Addresses...), n.Routes...),
		"Endpoints": n.Endpoints, "HomeDERP": n.HomeDERP, "MachineAuthorized": true, "Online": true,
	}
	for _, r := range n.Routes {
		if r == "0.0.0.0/0" {
			v["CapMap"] = map[string]interface{}{"suggest-exit-node": []interface{}{}}
		}
	}
	return v
}

func (s *server) handleRegister(w http.ResponseWriter, r *http.Request, machine []byte) {
	var req struct {
		Version   int
		NodeKey   string
		Expiry    string
		Ephemeral bool
		Auth      *struct{ AuthKey string }
		Hostinfo  struct{ Hostname string }
	}
	if err := json.NewDecoder(io.LimitReader(r.Body, 1<<20)).Decode(&req); err != nil {
		http.Error(w, "bad json", 400)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if req.Expiry != "" && !strings.HasPrefix(req.Expiry, "0001-") {
		if t, err := time.Parse(time.RFC3339, req.Expiry); err == nil && t.Before(time.Now()) {
			if n, ok := s.nodes[req.NodeKey]; ok && n.Machine == keyHex("mkey:", machine) {
				delete(s.nodes, req.NodeKey)
				logf("logout %s", n.Name)
				s.wake(nil)
			}
			w.Write([]byte(`{}`))
			return
		}
	}
	if n, ok := s.nodes[req.NodeKey]; ok {
		if n.Machine != keyHex("mkey:", machine) {
			w.Write([]byte(`{"Error":"machine key mismatch"}`))
			return
		}
	} else {
		if req.Auth == nil || req.Auth.AuthKey != s.authKey {
			logf("refused %s", req.Hostinfo.Hostname)
			w.Write([]byte(`{"Error":"invalid auth key"}`))
			return
		}
		s.nextID++
		id := s.nextID
		host := strings.ToLower(req.Hostinfo.Hostname)
		if host == "" {
			host = fmt.Sprintf("node%d", id)
		}
		n := &node{ID: id, Name: host + ".tail.test.", Key: req.NodeKey, Machine: keyHex("mkey:", machine),
			Addresses: []string{fmt.Sprintf("100.64.0.%d/32", id), fmt.Sprintf("fd7a:115c:a1e0::%d/128", id)},
			Ephemeral: req.Ephemeral, notify: make(chan struct{}, 1)}
		s.nodes[req.NodeKey] = n
		logf("register %s ephemeral=%v", host, req.Ephemeral)
	}
	w.Write([]byte(`{"User":{"ID":1,"DisplayName":"t"},"Login":{"ID":1,"LoginName":"t","DisplayName":"t"},"MachineAuthorized":true}`))
}

func (s *server) writeFrame(w http.ResponseWriter, v interface{}, zstd bool) error {
	b, _ := json.Marshal(v)
	if zstd {
		cmd := exec.Command("zstd", "-q", "-c")
		cmd.Stdin = bytes.NewReader(b)
		out, err := cmd.Output()
		if err != nil {
			return err
		}
		b = out
	}
	hdr := make([]byte, 4)
	binary.LittleEndian.PutUint32(hdr, uint32(len(b)))
	frame := append(hdr, b...)
	step := len(frame)
	if s.split > 0 {
		step = s.split
	}
	for len(frame) > 0 {
		n := step
		if n > len(frame) {
			n = len(frame)
		}
		if _, err := w.Write(frame[:n]); err != nil {
			return err
		}
		w.(http.Flusher).Flush()
		frame = frame[n:]
	}
	return nil
}

// The fields a PeersChangedPatch may carry; a change elsewhere needs the
// whole node again.
var patchable = map[string]string{"Endpoints": "Endpoints", "HomeDERP": "DERPRegion", "DiscoKey": "DiscoKey"}

// The delta from what the stream last sent (`sent`, by ID, updated) to the
// peers now; nil when nothing changed.
func delta(sent map[int64]map[string]interface{}, now []map[string]interface{}) map[string]interface{} {
	seen := map[int64]bool{}
	var changed, patches, removed []interface{}
	for _, v := range now {
		id := v["ID"].(int64)
		seen[id] = true
		old, ok := sent[id]
		sent[id] = v
		if !ok {
			changed = append(changed, v)
			continue
		}
		patch := map[string]interface{}{"NodeID": id}
		whole := false
		for k, nv := range v {
			ob, _ := json.Marshal(old[k])
			nb, _ := json.Marshal(nv)
			if bytes.Equal(ob, nb) {
				continue
			}
			if name, ok := patchable[k]; ok {
				patch[name] = nv
			} else {
				whole = true
			}
		}
		if whole {
			changed = append(changed, v)
		} else if len(patch) > 1 {
			patches = append(patches, patch)
		}
	}
	for id := range sent {
		if !seen[id] {
			removed = append(removed, id)
			delete(sent, id)
		}
	}
	m := map[string]interface{}{}
	if changed != nil {
		m["PeersChanged"] = changed
	}
	if patches != nil {
		m["PeersChangedPatch"] = patches
	}
	if removed != nil {
		m["PeersRemoved"] = removed
	}
	if len(m) == 0 {
		return nil
	}
	return m
}

func (s *server) handleMap(w http.ResponseWriter, r *http.Request, machine []byte, keepalive time.Duration) {
	var req struct {
		NodeKey   string
		DiscoKey  string
		Stream    bool
		OmitPeers bool
		Compress  string
		Endpoints []string
		Hostinfo  struct{ NetInfo *struct{ PreferredDERP int } }
	}
	if err := json.NewDecoder(io.LimitReader(r.Body, 1<<20)).Decode(&req); err != nil {
		http.Error(w, "bad json", 400)
		return
	}
	s.mu.Lock()
	n, ok := s.nodes[req.NodeKey]
	if !ok || n.Machine != keyHex("mkey:", machine) {
		s.mu.Unlock()
		http.Error(w, "unknown node", 404)
		return
	}
	if req.Compress != "" && req.Compress != "zstd" {
		s.mu.Unlock()
		http.Error(w, "compression not offered", 400)
		return
	}
	zstd := req.Compress == "zstd"
	n.DiscoKey = req.DiscoKey
	n.Endpoints = req.Endpoints
	logf("disco %s %s", strings.TrimSuffix(n.Name, ".tail.test."), req.DiscoKey)
	if req.Hostinfo.NetInfo != nil {
		n.HomeDERP = req.Hostinfo.NetInfo.PreferredDERP
	}
	logf("map %s stream=%v endpoints=%v", strings.TrimSuffix(n.Name, ".tail.test."), req.Stream, req.Endpoints)
	s.wake(n)
	s.mu.Unlock()
	if !req.Stream {
		w.WriteHeader(200)
		return
	}
	w.Header().Set("Content-Type", "application/octet-stream")
	w.WriteHeader(200)
	sent := map[int64]map[string]interface{}{}
	full := func(first bool) map[string]interface{} {
		s.mu.Lock()
		defer s.mu.Unlock()
		peers := []map[string]interface{}{}
		for _, p := range s.nodes {
			if p != n {
				peers = append(peers, s.view(p))
			}
		}
		var m map[string]interface{}
		if s.deltas && !first {
			m = delta(sent, peers)
			if m == nil {
				m = map[string]interface{}{}
			}
		} else {
			for _, v := range peers {
				sent[v["ID"].(int64)] = v
			}
			m = map[string]interface{}{"Peers": peers}
		}
		if n.renumbered {
			n.renumbered = false
			m["Node"] = s.view(n)
		}
		if first {
			m["Node"] = s.view(n)
			m["Domain"] = "tail.test"
			dns := map[string]interface{}{"Proxied": true, "Domains": []string{"tail.test"}}
			if s.resolvers != nil {
				dns["Resolvers"] = s.resolvers
			}
			m["DNSConfig"] = dns
			m["PacketFilter"] = []interface{}{map[string]interface{}{"SrcIPs": []string{"*"},
				"DstPorts": []interface{}{map[string]interface{}{"IP": "*", "Ports": map[string]int{"First": 0, "Last": 65535}}}}}
			m["UserProfiles"] = []interface{}{map[string]interface{}{"ID": 1, "LoginName": "t", "DisplayName": "t"}}
			if s.derpMap != nil {
				m["DERPMap"] = s.derpMap
			}
		}
		return m
	}
	if err := s.writeFrame(w, full(true), zstd); err != nil {
		return
	}
	tick := time.NewTicker(keepalive)
	defer tick.Stop()
	for {
		select {
		case <-r.Context().Done():
			return
		case <-n.notify:
			s.mu.Lock()
			_, still := s.nodes[req.NodeKey]
			s.mu.Unlock()
			if !still {
				return
			}
			if m := full(false); len(m) > 0 && s.writeFrame(w, m, zstd) != nil {
				return
			}
		case <-tick.C:
			if s.writeFrame(w, map[string]bool{"KeepAlive": true}, zstd) != nil {
				return
			}
		}
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "")
	authKey := flag.String("auth-key", "", "")
	ka := flag.Int("keepalive", 1, "")
	logPath := flag.String("log", "/dev/stderr", "")
	derpAddr := flag.String("derp", "", "")
	deltas := flag.Bool("deltas", false, "")
	split := flag.Int("split", 0, "")
	var statics []string
	var resolvers []interface{}
	flag.Func("static", "", func(v string) error { statics = append(statics, v); return nil })
	flag.Func("dns-resolver", "", func(v string) error {
		addr, exit := strings.TrimSuffix(v, ",exit"), strings.HasSuffix(v, ",exit")
		resolvers = append(resolvers, map[string]interface{}{"Addr": addr, "UseWithExitNode": exit})
		return nil
	})
	flag.Parse()
	var err error
	logFile, err = os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0644)
	if err != nil {
		panic(err)
	}
	s := &server{nodes: map[string]*node{}, authKey: *authKey, deltas: *deltas, split: *split, resolvers: resolvers}
	s.priv = make([]byte, 32)
	rand.Read(s.priv)
	s.pub, _ = curve25519.X25519(s.priv, curve25519.Basepoint)
	for i, st := range statics {
		f := strings.Split(st, ",")
		if len(f) != 4 && len(f) != 5 {
			panic("bad -static " + st)
		}
		n := &node{ID: int64(100 + i), Name: f[0] + ".tail.test.", Key: "nodekey:" + f[1], Machine: keyHex("mkey:", make([]byte, 32)),
			Addresses: []string{f[2] + "/32"}, Endpoints: []string{f[3]}, notify: make(chan struct{}, 1)}
		if len(f) == 5 {
			n.Routes = strings.Split(f[4], "+")
		}
		s.nodes[n.Key] = n
	}

	if *derpAddr != "" {
		s.startRelay(*derpAddr, time.Duration(*ka)*time.Second)
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/key", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, `{"legacyPublicKey":"mkey:%s","publicKey":"%s"}`, strings.Repeat("0", 64), keyHex("mkey:", s.pub))
	})
	mux.HandleFunc("/debug/renumber", func(w http.ResponseWriter, r *http.Request) {
		name, addr := r.URL.Query().Get("name"), r.URL.Query().Get("addr")
		s.mu.Lock()
		defer s.mu.Unlock()
		for _, n := range s.nodes {
			if n.Name == name+".tail.test." {
				// A new slice: the views streams sent keep the old one.
				n.Addresses = append([]string{addr + "/32"}, n.Addresses[1:]...)
				n.renumbered = true
				logf("renumber %s %s", name, addr)
				s.wake(nil)
				return
			}
		}
		http.Error(w, "no such node", 404)
	})
	mux.HandleFunc("/debug/nodes", func(w http.ResponseWriter, r *http.Request) {
		s.mu.Lock()
		defer s.mu.Unlock()
		out := []interface{}{}
		for _, n := range s.nodes {
			out = append(out, s.view(n))
		}
		json.NewEncoder(w).Encode(out)
	})
	mux.HandleFunc("/ts2021", func(w http.ResponseWriter, r *http.Request) {
		if r.Header.Get("Upgrade") != "tailscale-control-protocol" {
			http.Error(w, "bad upgrade", 400)
			return
		}
		init, err := base64.StdEncoding.DecodeString(r.Header.Get("X-Tailscale-Handshake"))
		if err != nil {
			http.Error(w, "bad handshake header", 400)
			return
		}
		resp, machine, send, recv, err := respond(s.priv, s.pub, init)
		if err != nil {
			http.Error(w, "handshake: "+err.Error(), 400)
			return
		}
		conn, brw, err := w.(http.Hijacker).Hijack()
		if err != nil {
			return
		}
		brw.WriteString("HTTP/1.1 101 Switching Protocols\r\nUpgrade: tailscale-control-protocol\r\nConnection: upgrade\r\n\r\n")
		brw.Write(resp)
		brw.Flush()
		nc := &noiseConn{Conn: conn, r: brw.Reader, send: send, recv: recv}
		// The early payload with a challenge nobody uses.
		chal := make([]byte, 32)
		rand.Read(chal)
		body := []byte(fmt.Sprintf(`{"nodeKeyChallenge":"chalpub:%s"}`, hex.EncodeToString(chal)))
		early := append([]byte{0xff, 0xff, 0xff, 'T', 'S', 0, 0, 0, 0}, body...)
		binary.BigEndian.PutUint32(early[5:], uint32(len(body)))
		nc.Write(early)
		inner := http.NewServeMux()
		inner.HandleFunc("/machine/register", func(w http.ResponseWriter, r *http.Request) { s.handleRegister(w, r, machine) })
		inner.HandleFunc("/machine/map", func(w http.ResponseWriter, r *http.Request) {
			s.handleMap(w, r, machine, time.Duration(*ka)*time.Second)
		})
		go func() {
			(&http2.Server{}).ServeConn(nc, &http2.ServeConnOpts{Handler: inner})
			conn.Close()
		}()
	})
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		panic(err)
	}
	fmt.Println(ln.Addr().String())
	os.Stdout.Sync()
	http.Serve(ln, mux)
}

// ---------------------------------------------------------------- relay

var derpMagic = []byte("DERP\xF0\x9F\x94\x91")

type relayConn struct {
	key  [32]byte
	name string
	conn net.Conn
	wmu  sync.Mutex
}

func (c *relayConn) frame(t byte, parts ...[]byte) error {
	n := 0
	for _, p := range parts {
		n += len(p)
	}
	b := make([]byte, 5, 5+n)
	b[0] = t
	binary.BigEndian.PutUint32(b[1:], uint32(n))
	for _, p := range parts {
		b = append(b, p...)
	}
	c.wmu.Lock()
	defer c.wmu.Unlock()
	c.conn.SetWriteDeadline(time.Now().Add(5 * time.Second))
	_, err := c.conn.Write(b)
	return err
}

func readRelayFrame(r *bufio.Reader, max uint32) (byte, []byte, error) {
	h := make([]byte, 5)
	if _, err := io.ReadFull(r, h); err != nil {
		return 0, nil, err
	}
	n := binary.BigEndian.Uint32(h[1:])
	if n > max {
		return 0, nil, errors.New("frame too large")
	}
	b := make([]byte, n)
	_, err := io.ReadFull(r, b)
	return h[0], b, err
}

type relay struct {
	s         *server
	pub, priv *[32]byte
	mu        sync.Mutex
	conns     map[[32]byte]*relayConn
	seen      map[string]bool
	keepalive time.Duration
}

func (s *server) startRelay(addr string, keepalive time.Duration) {
	pub, priv, err := box.GenerateKey(rand.Reader)
	if err != nil {
		panic(err)
	}
	rl := &relay{s: s, pub: pub, priv: priv, conns: map[[32]byte]*relayConn{}, seen: map[string]bool{}, keepalive: keepalive}
	k, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	host, portText, _ := net.SplitHostPort(addr)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: host},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour)}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &k.PublicKey, k)
	if err != nil {
		panic(err)
	}
	sum := sha256.Sum256(der)
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		panic(err)
	}
	_, portText, _ = net.SplitHostPort(ln.Addr().String())
	var port int
	fmt.Sscanf(portText, "%d", &port)
	s.derpMap = map[string]interface{}{"Regions": map[string]interface{}{"900": map[string]interface{}{
		"RegionID": 900, "RegionCode": "t", "RegionName": "test",
		"Nodes": []interface{}{map[string]interface{}{"Name": "900a", "RegionID": 900, "HostName": host,
			"IPv4": host, "IPv6": "none", "DERPPort": port, "STUNPort": -1,
			"CertName": "sha256-raw:" + hex.EncodeToString(sum[:])}}}}}
	mux := http.NewServeMux()
	mux.HandleFunc("/derp", rl.serve)
	mux.HandleFunc("/derp/latency-check", func(w http.ResponseWriter, r *http.Request) {})
	srv := &http.Server{Handler: mux, TLSConfig: &tls.Config{Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: k}}}}
	go srv.ServeTLS(ln, "", "")
}

// The node of a key, when it is registered.
func (rl *relay) nodeName(key [32]byte) (string, bool) {
	rl.s.mu.Lock()
	defer rl.s.mu.Unlock()
	n, ok := rl.s.nodes[keyHex("nodekey:", key[:])]
	if !ok {
		return "", false
	}
	return strings.TrimSuffix(n.Name, ".tail.test."), true
}

func (rl *relay) serve(w http.ResponseWriter, r *http.Request) {
	if !strings.EqualFold(r.Header.Get("Upgrade"), "DERP") {
		http.Error(w, "DERP requires connection upgrade", 426)
		return
	}
	conn, brw, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return
	}
	defer conn.Close()
	fmt.Fprintf(brw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nDerp-Version: 2\r\nDerp-Public-Key: %s\r\n\r\n", hex.EncodeToString(rl.pub[:]))
	brw.Flush()
	c := &relayConn{conn: conn}
	if c.frame(1, derpMagic, rl.pub[:]) != nil {
		return
	}
	conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	t, b, err := readRelayFrame(brw.Reader, 256<<10)
	if err != nil || t != 2 || len(b) < 32+24+16 {
		return
	}
	copy(c.key[:], b[:32])
	var nonce [24]byte
	copy(nonce[:], b[32:56])
	info, ok := box.Open(nil, b[56:], &nonce, &c.key, rl.priv)
	if !ok {
		logf("relay refused: client info does not open")
		return
	}
	var ci struct {
		Version int `json:"version"`
	}
	if json.Unmarshal(info, &ci) != nil || ci.Version != 2 {
		return
	}
	// Only nodes of this tailnet may use the relay.
	name, known := rl.nodeName(c.key)
	if !known {
		logf("relay refused: unknown key")
		return
	}
	c.name = name
	var sn [24]byte
	rand.Read(sn[:])
	if c.frame(3, sn[:], box.Seal(nil, []byte(`{"version":2}`), &sn, &c.key, rl.priv)) != nil {
		return
	}
	conn.SetReadDeadline(time.Time{})
	rl.mu.Lock()
	rl.conns[c.key] = c
	rl.mu.Unlock()
	logf("relay %s", name)
	done := make(chan struct{})
	defer close(done)
	go func() {
		tick := time.NewTicker(rl.keepalive)
		defer tick.Stop()
		for {
			select {
			case <-done:
				return
			case <-tick.C:
				if c.frame(6) != nil {
					return
				}
			}
		}
	}()
	defer func() {
		rl.mu.Lock()
		if rl.conns[c.key] == c {
			delete(rl.conns, c.key)
		}
		rl.mu.Unlock()
	}()
	for {
		t, b, err := readRelayFrame(brw.Reader, 1<<20)
		if err != nil {
			return
		}
		switch t {
		case 4: // SendPacket
			if len(b) < 32 || len(b) > 32+(64<<10) {
				return
			}
			var dst [32]byte
			copy(dst[:], b[:32])
			rl.mu.Lock()
			d := rl.conns[dst]
			pair := c.name + " " + hex.EncodeToString(dst[:4])
			first := d != nil && !rl.seen[pair]
			if first {
				rl.seen[pair] = true
			}
			rl.mu.Unlock()
			if d == nil {
				c.frame(8, dst[:], []byte{1})
				continue
			}
			if first {
				logf("forward %s %s", c.name, d.name)
			}
			d.frame(5, c.key[:], b[32:])
		case 0x12: // Ping
			if len(b) < 8 {
				return
			}
			c.frame(0x13, b[:8])
		}
	}
}
