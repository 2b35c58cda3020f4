"""Random mutations of a small model and its data, fed through the whole
generator (and some emitted scripts through exec). Run as a script in its own
interpreter: `fuzz_models.py SEED ROUNDS`; it prints a count per outcome and
exits 0 unless the interpreter itself fails."""
import copy
import logging
import random
import sys

logging.disable(logging.CRITICAL)
from quillon.dunmarsh import SciPyCodeGenerator  # noqa: E402

seed = int(sys.argv[1])
rounds = int(sys.argv[2])
rnd = random.Random(seed)
N=lambda v:{'type':'number','value':v}
NM=lambda v:{'type':'name','value':v}
B=lambda op,l,r:{'type':'binop','op':op,'left':l,'right':r}
IX=lambda n,*ds:{'type':'indexed_name','name':n,'dimensions':[{'type':'name_reference_index','name':d} for d in ds]}
RNG=lambda a,b:{'type':'range_specifier','start':a,'end':b}
IT=lambda i,r:{'iterator':i,'range':r}
base_ast={'declarations':[{'type':'set_declaration','name':'S','value':[]},{'type':'parameter_external_indexed','name':'w','dimensions':[{'type':'named_set_dimension','name':'S'}]},
 {'type':'tuple_type','name':'T','fields':[{'name':'a'},{'name':'b'}]},{'type':'set_of_tuples_external','name':'TS'},
 {'type':'range_declaration_inline','name':'R','start':N(1),'end':NM('n')},{'type':'parameter_inline','name':'n','value':3},
 {'type':'dvar_indexed','name':'x','var_type':'boolean','dimensions':[{'type':'named_set_dimension','name':'S'}]},
 {'type':'dvar_indexed','name':'y','var_type':'int+','dimensions':[{'type':'named_range_dimension','name':'R'}]},
 {'type':'dvar_indexed','name':'z','var_type':'float','dimensions':[{'type':'named_set_dimension','name':'TS'}]},
 {'type':'dvar','name':'u'}],
 'objective':{'type':'maximize','expression':B('+',{'type':'sum','iterators':[IT('s',{'type':'named_set','name':'S'})],'expression':B('*',IX('w','s'),IX('x','s'))},
    {'type':'sum','iterators':[IT('i',{'type':'named_range','name':'R'}),IT('j',RNG(NM('i'),NM('n')))],'expression':B('-',N(0),IX('y','j'))})},
 'constraints':[]}
base_data={'S':['a','b'],'w':{'a':1,'b':2.5},'TS':[[1,2],[3,4]]}
atoms=[None,0,1,-1,2**70,1.5,float('inf'),float('nan'),'',"x","a\nb",[],{},(),[1],{'type':'name'},{'type':'bogus'},{'type':'number'},{'type':'binop','op':'**'},True]
def mutate(o, depth=0):
    if isinstance(o, dict):
        o = dict(o)
        keys = list(o)
        if keys and rnd.random() < 0.3:
            k = rnd.choice(keys)
            r = rnd.random()
            if r < 0.4: o[k] = rnd.choice(atoms)
            elif r < 0.6: del o[k]
            elif r < 0.8: o[k] = mutate(o[k], depth+1)
            else: o[rnd.choice(['type','value','name','op','dimensions','iterators'])] = copy.deepcopy(rnd.choice(atoms))
        for k in list(o):
            if rnd.random() < 0.3: o[k] = mutate(o[k], depth+1)
        return o
    if isinstance(o, list):
        o = list(o)
        if o and rnd.random() < 0.2: o[rnd.randrange(len(o))] = rnd.choice(atoms)
        if rnd.random() < 0.1: o.append(copy.deepcopy(rnd.choice(o)) if o else None)
        return [mutate(x, depth+1) if rnd.random() < 0.3 else x for x in o]
    return o
kinds = {}
for r in range(rounds):
    ast = mutate(copy.deepcopy(base_ast)); data = mutate(copy.deepcopy(base_data))
    if rnd.random() < 0.05:
        l=[]; l.append(l); ast = dict(ast, objective={'type':'minimize','expression':{'type':'tuple_literal','elements':l}}) if isinstance(ast, dict) else ast
    try:
        g = SciPyCodeGenerator(ast, data)
        s = g.generate_code()
        kinds['ok'] = kinds.get('ok',0)+1
        if rnd.random() < 0.1:
            ns = {}
            exec(compile(s,'<s>','exec'), ns)
    except Exception as e:
        k = type(e).__name__; kinds[k] = kinds.get(k,0)+1
print("outcomes:", repr(kinds))
