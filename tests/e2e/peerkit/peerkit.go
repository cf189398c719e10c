// Package peerkit holds what the Go test servers of the e2e suite share: a
// throwaway certificate, output lines that concurrent goroutines do not
// interleave, and the salted XOR disguise of UDP datagrams that both
// generations of Hysteria use (XPlus, Salamander).
package peerkit

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"math/big"
	"net"
	"sync"
	"time"

	"golang.org/x/crypto/blake2b"
)

// Certificate is a self-signed P-256 certificate for "localhost", valid
// from an hour ago for a day.
func Certificate() tls.Certificate {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), NotBefore: time.Now().Add(-time.Hour),
		NotAfter: time.Now().Add(24 * time.Hour), DNSNames: []string{"localhost"}}
	der, _ := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

var out sync.Mutex

// Say prints one line; the tests read these lines as the server's events.
func Say(format string, a ...interface{}) {
	out.Lock()
	fmt.Printf(format+"\n", a...)
	out.Unlock()
}

// SaltedConn sends every datagram as a fresh random salt followed by the
// packet XORed with mask(salt), repeated; it drops datagrams no longer than
// the salt.
type SaltedConn struct {
	net.PacketConn
	salt int
	mask func(salt []byte) [32]byte
}

// NewXPlus is the first generation's disguise: a 16-byte salt and
// SHA-256(key || salt).
func NewXPlus(pc net.PacketConn, key []byte) *SaltedConn {
	return &SaltedConn{PacketConn: pc, salt: 16, mask: func(salt []byte) [32]byte {
		return sha256.Sum256(append(append([]byte{}, key...), salt...))
	}}
}

// NewSalamander is the second generation's: an 8-byte salt and
// BLAKE2b-256(psk || salt).
func NewSalamander(pc net.PacketConn, psk []byte) *SaltedConn {
	return &SaltedConn{PacketConn: pc, salt: 8, mask: func(salt []byte) [32]byte {
		return blake2b.Sum256(append(append([]byte{}, psk...), salt...))
	}}
}

func (c *SaltedConn) xor(salt, b []byte) {
	key := c.mask(salt)
	for i := range b {
		b[i] ^= key[i%32]
	}
}

func (c *SaltedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= c.salt {
			continue
		}
		body := buf[c.salt:n]
		c.xor(buf[:c.salt], body)
		return copy(p, body), addr, nil
	}
}

func (c *SaltedConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	buf := make([]byte, c.salt+len(p))
	rand.Read(buf[:c.salt])
	copy(buf[c.salt:], p)
	c.xor(buf[:c.salt], buf[c.salt:])
	if _, err := c.PacketConn.WriteTo(buf, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}
