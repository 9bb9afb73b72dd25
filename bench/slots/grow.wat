;; The floor under every insert that finds no free slot: table.grow by one
;; slot, alone, n times.
(module
  (table $t (export "externrefs") 0 externref)
  (func (export "grow") (param $v externref) (param $n i32)
    (loop $again
      (drop (table.grow $t (local.get $v) (i32.const 1)))
      (br_if $again (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))))
