;; A guest linked with code that uses garbage collection: structs with a
;; declared subtype, arrays, casts and i31 references, in functions of their
;; own and inside the guest functions the processor rewrites (a recorded
;; export whose body moves, with a br_on_cast whose label must follow, and a
;; guarded function whose stored reference moves into a new local), and a
;; recorded export and import without reference positions whose types, of a
;; recursion group and not final, calls through a table and casts rely on.
;; Assembled by binaryen's wasm-as: wat2wasm 1.0.32 predates these types.
;; record export "keep" 2 0
;; record export "classify" 3 0
;; record import "host" "touch" 1 0
;; record export "bump" 2 -
;; record import "host" "weigh" 2 -
(module
  (type $point (sub (struct (field $x (mut i32)) (field $y (mut i32)))))
  (type $point3 (sub final $point (struct (field $x (mut i32)) (field $y (mut i32)) (field $z i32))))
  (type $ints (array (mut i32)))
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (import "externref" "guard" (func $guard))
  (rec (type $counter (sub (func (param i32) (result i32)))) (type $unit (struct)))
  (import "host" "touch" (func $touch (param i32)))
  (import "host" "weigh" (func $weigh (type $counter)))
  (global $origin (ref $point) (struct.new $point (i32.const 0) (i32.const 0)))

  (table $counters 2 funcref)
  (elem (table $counters) (i32.const 0) func $bump $weigh)

  ;; Both counters through the table with their own type, and cast to it.
  (func $bump (export "bump") (type $counter)
    (i32.add (local.get 0) (i32.const 1)))
  (func (export "count") (param $n i32) (result i32)
    (i32.add
      (i32.add
        (call_indirect $counters (type $counter) (local.get $n) (i32.const 0))
        (call_indirect $counters (type $counter) (local.get $n) (i32.const 1)))
      (i32.mul (i32.const 1000) (ref.test (ref $counter) (table.get $counters (i32.const 1))))))

  (func (export "keep") (param $r i32) (result i32)
    (call $insert (local.get $r)))
  (func (export "release") (param $h i32)
    (call $drop (local.get $h)))

  ;; A point, three-dimensional for odd n.
  (func $make (param $n i32) (result (ref $point))
    (if (result (ref $point)) (i32.and (local.get $n) (i32.const 1))
      (then (struct.new $point3 (local.get $n) (i32.const 2) (i32.mul (local.get $n) (i32.const 10))))
      (else (struct.new $point (local.get $n) (i32.const 1)))))

  ;; The reference goes to the host; the point's z, or its x when it has none.
  (func (export "classify") (param $r i32) (param $n i32) (result i32) (local $p (ref null $point))
    (call $touch (local.get $r))
    (local.set $p (call $make (local.get $n)))
    (drop
      (block $flat (result (ref null $point))
        (return
          (struct.get $point3 $z
            (br_on_cast_fail $flat (ref null $point) (ref $point3) (local.get $p))))))
    (struct.set $point $y (local.get $p) (i32.const 7))
    (i32.add (struct.get $point $x (local.get $p)) (struct.get $point $y (ref.as_non_null (local.get $p)))))

  ;; The stored reference is touched n times; the squares of 0..n-1 summed
  ;; through an array, with an i31 and a ref.test along the way.
  (func (export "show") (param $h i32) (param $n i32) (result i32) (local $r i32) (local $a (ref $ints)) (local $i i32) (local $sum i32)
    (call $guard)
    (local.set $r (call $get (local.get $h)))
    (local.set $a (array.new_default $ints (local.get $n)))
    (block $done
      (loop $fill
        (br_if $done (i32.ge_u (local.get $i) (array.len (local.get $a))))
        (array.set $ints (local.get $a) (local.get $i) (i32.mul (local.get $i) (local.get $i)))
        (call $touch (local.get $r))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $fill)))
    (local.set $i (i32.const 0))
    (block $summed
      (loop $add
        (br_if $summed (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $sum (i32.add (local.get $sum) (array.get $ints (local.get $a) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $add)))
    (i32.add
      (i31.get_s (ref.i31 (local.get $sum)))
      (ref.test (ref $point3) (global.get $origin)))))
