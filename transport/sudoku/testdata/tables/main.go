// Builds Sudoku hint tables with math/rand as the shuffle source and prints,
// per case, the key, table type, custom pattern, fingerprint and a SHA-256 of
// the uplink and downlink encode tables (every byte value's four-byte
// encodings in order), tab-separated. Its output is tables.txt.
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"fmt"
	"math/rand"
	"strings"
)

type grid [16]byte

func allGrids() []grid {
	var out []grid
	var g grid
	ok := func(c int, v byte) bool {
		r, col := c/4, c%4
		for i := 0; i < 4; i++ {
			if g[r*4+i] == v || g[i*4+col] == v {
				return false
			}
		}
		br, bc := r/2*2, col/2*2
		for i := br; i < br+2; i++ {
			for j := bc; j < bc+2; j++ {
				if g[i*4+j] == v {
					return false
				}
			}
		}
		return true
	}
	var fill func(c int)
	fill = func(c int) {
		if c == 16 {
			out = append(out, g)
			return
		}
		for v := byte(1); v <= 4; v++ {
			if ok(c, v) {
				g[c] = v
				fill(c + 1)
			}
		}
		g[c] = 0
	}
	fill(0)
	return out
}

func positionSets() [][4]int {
	var out [][4]int
	for a := 0; a < 16; a++ {
		for b := a + 1; b < 16; b++ {
			for c := b + 1; c < 16; c++ {
				for d := c + 1; d < 16; d++ {
					out = append(out, [4]int{a, b, c, d})
				}
			}
		}
	}
	return out
}

// encodeGroup of the layout a direction uses.
func groups(ascii bool, pattern string) [64]byte {
	var e [64]byte
	pattern = strings.ToLower(strings.ReplaceAll(strings.TrimSpace(pattern), " ", ""))
	for g := 0; g < 64; g++ {
		switch {
		case ascii:
			e[g] = byte(0x40 + g)
			if g == 63 {
				e[g] = 0x0A
			}
		case pattern == "":
			e[g] = byte(g&0x0F + 2*(g&0x30))
		default:
			var x byte
			var p, v []byte
			for i, ch := range pattern {
				bit := byte(1) << (7 - i)
				switch ch {
				case 'x':
					x |= bit
				case 'p':
					p = append(p, bit)
				case 'v':
					v = append(v, bit)
				}
			}
			b := x
			for i, bit := range append(p, v...) {
				if g>>(5-i)&1 == 1 {
					b |= bit
				}
			}
			e[g] = b
		}
	}
	return e
}

func seedOf(key string) int64 {
	d := sha256.Sum256([]byte(key))
	return int64(binary.BigEndian.Uint64(d[:8]))
}

func tableDigest(key string, ascii bool, pattern string) string {
	grids := allGrids()
	shuffled := append([]grid(nil), grids...)
	r := rand.New(rand.NewSource(seedOf(key)))
	r.Shuffle(len(shuffled), func(i, j int) { shuffled[i], shuffled[j] = shuffled[j], shuffled[i] })
	enc := groups(ascii, pattern)
	h := sha256.New()
	sets := positionSets()
	for b := 0; b < 256; b++ {
		g := shuffled[b]
		for _, s := range sets {
			matches := 0
			for _, o := range grids {
				if o[s[0]] == g[s[0]] && o[s[1]] == g[s[1]] && o[s[2]] == g[s[2]] && o[s[3]] == g[s[3]] {
					if matches++; matches > 1 {
						break
					}
				}
			}
			if matches == 1 {
				for _, p := range s {
					h.Write([]byte{enc[int(g[p]-1)*16+p]})
				}
			}
		}
	}
	return fmt.Sprintf("%x", h.Sum(nil))
}

func hint(key, canonical, up, down string) uint32 {
	norm := func(s string) string { return strings.ToLower(strings.TrimSpace(s)) }
	d := sha256.Sum256([]byte(strings.Join([]string{"sudoku-table-hint", key, canonical, norm(up), norm(down)}, "\x00")))
	return binary.BigEndian.Uint32(d[:4])
}

func main() {
	cases := []struct{ key, upKind, downKind, pattern string }{
		{"", "entropy", "entropy", ""},
		{"key-one", "ascii", "ascii", ""},
		{"key-one", "entropy", "entropy", ""},
		{"another key", "ascii", "entropy", "xppvvvvx"},
		{"another key", "entropy", "ascii", "vxpvxvvp"},
		{"9f86d081884c7d659a2feaa0c55ad015", "entropy", "entropy", "pxvvxvvp"},
	}
	for _, c := range cases {
		canonical := "up_" + c.upKind + "_down_" + c.downKind
		if c.upKind == c.downKind {
			canonical = "prefer_" + c.upKind
		}
		upPat, downPat := "", ""
		if c.upKind == "entropy" {
			upPat = c.pattern
		}
		if c.downKind == "entropy" {
			downPat = c.pattern
		}
		up := tableDigest(c.key, c.upKind == "ascii", upPat)
		down := tableDigest(c.key, c.downKind == "ascii", downPat)
		fmt.Printf("%s\t%s\t%s\t%08x\t%s\t%s\n", c.key, canonical, c.pattern, hint(c.key, canonical, upPat, downPat), up, down)
	}
}
